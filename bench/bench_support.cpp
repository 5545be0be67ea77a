/*
 * Gives the benchmark a plain stream reader and a temporary folder. PlainFetch requests one batch
 * at a time and passes what it reads to a StreamCounter, which keeps its place between reads, so
 * headers and data may be split anywhere.
 */
#include "bench_support.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

std::size_t Socket::Read(unsigned char* into, std::size_t size) {
  const std::size_t n = socket_.Receive(into, size);
  if (n == 0) throw std::runtime_error("the stream broke");
  return n;
}

void Socket::ReadExactly(unsigned char* into, std::size_t size) {
  if (!socket_.ReceiveExactly(into, size)) throw std::runtime_error("the stream broke");
}

void StreamCounter::Feed(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (skip > 0) {
      const std::size_t k = std::min(skip, n);
      skip -= k;
      data += k;
      p += k;
      n -= k;
      continue;
    }
    header[have++] = *p++;
    --n;
    // A header whose sixth byte is 6 ends there and closes the batch; the others run to ten bytes.
    if (have == 6 && header[5] == 6) {
      batch_end = true;
      have = 0;
    } else if (have == 10) {
      // The data length has its low byte first: 0xff, 0x7f gives 32767.
      skip = static_cast<std::size_t>(header[8] | (header[9] << 8));
      // Counts a message once, at its last fragment: with 3 in header[6], that is the one with 2
      // in header[7].
      if (header[7] + 1 == header[6]) ++batch_messages;
      have = 0;
    }
  }
}

std::uint64_t PlainFetch(std::uint16_t port, const std::string& path, std::size_t read_size) {
  Socket socket(port);
  socket.Send(Request(2, path));
  unsigned char ack[6];
  socket.ReadExactly(ack, sizeof ack);
  std::vector<unsigned char> buffer(read_size);
  StreamCounter counter;
  for (;;) {
    // Feed only sets or raises these two, so they are cleared before each request.
    counter.batch_end = false;
    counter.batch_messages = 0;
    socket.Send(Request(4));
    while (!counter.batch_end)
      counter.Feed(buffer.data(), socket.Read(buffer.data(), buffer.size()));
    // A batch without a completed message marks the end of the stream.
    if (counter.batch_messages == 0) break;
  }
  return counter.data;
}

TempDir::TempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace bench
