#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace bench {

Socket::Socket(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

Socket::~Socket() {
  ::close(fd_);
}

void Socket::Send(const std::string& bytes) {
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("send failed");
  }
}

std::size_t Socket::Read(unsigned char* into, std::size_t size) {
  const ssize_t n = ::recv(fd_, into, size, 0);
  if (n <= 0) throw std::runtime_error("the stream broke");
  return static_cast<std::size_t>(n);
}

void Socket::ReadExactly(unsigned char* into, std::size_t size) {
  for (std::size_t done = 0; done < size;) done += Read(into + done, size - done);
}

std::string Request(std::uint8_t type, const std::string& text) {
  std::string request = "Phyde";
  request.push_back(static_cast<char>(type));
  return request + text;
}

std::string SeekRequest(std::uint32_t position) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", position);
  return Request(5, digits);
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
    if (have == 6 && header[5] == 6) {
      batch_end = true;
      have = 0;
    } else if (have == 10) {
      skip = static_cast<std::size_t>(header[8] | (header[9] << 8));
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
    counter.batch_end = false;
    counter.batch_messages = 0;
    socket.Send(Request(4));
    while (!counter.batch_end)
      counter.Feed(buffer.data(), socket.Read(buffer.data(), buffer.size()));
    if (counter.batch_messages == 0) break;
  }
  return counter.data;
}

}  // namespace bench
