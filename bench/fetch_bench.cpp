// What the client library costs on top of the wire: the same server stream fetched through the
// library (into a callback that only counts) and by a plain TCP reader, and the seek round trip
// through SetPos next to a plain request/reply of the same sizes. Prints the figures and ratios.
//
//   fetch_bench [--size-mib N] [--seeks N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvic.h"
#include "server/server.h"
#include "tool/fetcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
double MiBps(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / Seconds(d);
}

class Socket {
 public:
  explicit Socket(std::uint16_t port) {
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
      throw std::runtime_error("connect failed");
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }
  void Send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  std::size_t Read(unsigned char* into, std::size_t size) {
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n <= 0) throw std::runtime_error("the stream broke");
    return static_cast<std::size_t>(n);
  }
  void ReadExactly(unsigned char* into, std::size_t size) {
    for (std::size_t done = 0; done < size;) done += Read(into + done, size - done);
  }

 private:
  int fd_ = -1;
};

std::string Request(std::uint8_t type, const std::string& text = {}) {
  std::string request = "Phyde";
  request.push_back(static_cast<char>(type));
  return request + text;
}

std::string SeekRequest(std::uint32_t position) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", position);
  return Request(5, digits);
}

// The least a plain reader must do: follow the headers to count frame bytes and see the end of
// each batch; the data itself is skipped.
struct StreamCounter {
  std::array<unsigned char, 10> header{};
  std::size_t have = 0;
  std::size_t skip = 0;
  std::uint64_t data = 0;
  std::uint64_t batch_messages = 0;
  bool batch_end = false;

  void Feed(const unsigned char* p, std::size_t n) {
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
};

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

struct RoundTrips {
  double mean_us = 0;
  double median_us = 0;
};

RoundTrips Summarise(std::vector<double>& samples) {
  RoundTrips r;
  double sum = 0;
  for (double s : samples) sum += s;
  r.mean_us = sum / static_cast<double>(samples.size());
  std::sort(samples.begin(), samples.end());
  r.median_us = samples[samples.size() / 2];
  return r;
}

std::uint32_t g_frames = 0;

std::uint32_t SeekTarget(int i) {
  // From 2 up: a reply of 1 reads as a time-out to the library's caller.
  return 2 + static_cast<std::uint32_t>(i * 37) % (g_frames - 2);
}

RoundTrips LibrarySeeks(const std::string& uri, int count) {
  Halvic_Stub* stub = Halvic_Create();
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  if (Halvic_QueryStreamInfo(stub, uri.c_str(), &type, text) != ERR_OK ||
      Halvic_ConnectByURI(stub, uri.c_str(), 0, 0) != ERR_OK) {
    Halvic_Destroy(stub);
    throw std::runtime_error("cannot open " + uri);
  }
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::int32_t reached = Halvic_SetPos(stub, SeekTarget(i));
    samples.push_back(Seconds(Clock::now() - start) * 1e6);
    if (reached != static_cast<std::int32_t>(SeekTarget(i))) {
      Halvic_Disconnect(stub);
      Halvic_Destroy(stub);
      throw std::runtime_error("SetPos gave " + std::to_string(reached));
    }
  }
  Halvic_Disconnect(stub);
  Halvic_Destroy(stub);
  return Summarise(samples);
}

RoundTrips PlainSeeks(std::uint16_t port, const std::string& path, int count) {
  Socket socket(port);
  socket.Send(Request(2, path));
  unsigned char ack[6];
  socket.ReadExactly(ack, sizeof ack);
  std::vector<double> samples;
  unsigned char reply[64];
  for (int i = 0; i < count; ++i) {
    const std::string digits = std::to_string(SeekTarget(i));
    const auto start = Clock::now();
    socket.Send(SeekRequest(SeekTarget(i)));
    socket.ReadExactly(reply, 10 + digits.size());
    samples.push_back(Seconds(Clock::now() - start) * 1e6);
    if (std::memcmp(reply + 10, digits.data(), digits.size()) != 0) {
      throw std::runtime_error("unexpected seek reply");
    }
  }
  return Summarise(samples);
}

int Main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int seeks = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--seeks") seeks = std::atoi(argv[i + 1]);
  }
  size_mib = std::max<std::uint64_t>(size_mib, 1);  // 16 frames at least
  seeks = std::max(seeks, 10);

  std::string pattern = (fs::temp_directory_path() / "halvic-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  // A sparse file: the figures are the wire's and the library's, not the disk's.
  { std::ofstream create(dir / "big.bin", std::ios::binary); }
  const std::uint64_t size = size_mib << 20;
  fs::resize_file(dir / "big.bin", size);
  // Read once up front, so that every fetch below finds the file in the page cache: otherwise
  // the first one alone pays for the kernel filling it.
  {
    std::ifstream warm(dir / "big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (warm.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }

  halvic::server::ServerOptions options;
  options.root = dir;
  options.port = 0;
  options.threads = 2;
  options.frame_size = 65536;
  options.frames_per_batch = 64;
  g_frames = static_cast<std::uint32_t>(size / options.frame_size);
  halvic::server::Server server(options);
  server.Start();
  const std::string uri = "vodu://127.0.0.1:" + std::to_string(server.Port()) + "/big.bin";
  std::printf(
      "fetch of %llu MiB, frames of %u bytes, %u frames per batch, server on 127.0.0.1:%u\n",
      static_cast<unsigned long long>(size_mib), options.frame_size, options.frames_per_batch,
      server.Port());

  halvic::tool::FetchOptions fetch;
  fetch.uri = uri;
  fetch.sink = [](const unsigned char*, std::size_t) {};
  auto start = Clock::now();
  const auto result = halvic::tool::Fetch(fetch);
  const auto library_time = Clock::now() - start;
  if (!result.ok() || result.bytes != size) {
    std::fprintf(stderr, "library fetch failed: %s (%llu bytes)\n", result.error.c_str(),
                 static_cast<unsigned long long>(result.bytes));
    return 1;
  }
  const double library = MiBps(result.bytes, library_time);

  double plain[2] = {};
  const std::size_t read_sizes[2] = {4096, 65536};
  for (int k = 0; k < 2; ++k) {
    start = Clock::now();
    const std::uint64_t bytes = PlainFetch(server.Port(), "big.bin", read_sizes[k]);
    const auto took = Clock::now() - start;
    if (bytes != size) {
      std::fprintf(stderr, "plain fetch got %llu bytes\n", static_cast<unsigned long long>(bytes));
      return 1;
    }
    plain[k] = MiBps(bytes, took);
  }

  std::printf("\n%-44s %12s %10s\n", "stream", "MiB/s", "time s");
  std::printf("%-44s %12.1f %10.2f\n", "library (Halvic_AskForNextFrames, counting)", library,
              Seconds(library_time));
  std::printf("%-44s %12.1f %10.2f\n", "plain TCP reader, 4096-byte reads", plain[0],
              static_cast<double>(size) / (1 << 20) / plain[0]);
  std::printf("%-44s %12.1f %10.2f\n", "plain TCP reader, 64 KiB reads", plain[1],
              static_cast<double>(size) / (1 << 20) / plain[1]);
  std::printf("ratio library / plain 4096: %.2f\n", library / plain[0]);
  std::printf("ratio library / plain 64 KiB: %.2f\n", library / plain[1]);

  const RoundTrips lib = LibrarySeeks(uri, seeks);
  const RoundTrips raw = PlainSeeks(server.Port(), "big.bin", seeks);
  std::printf("\n%-44s %12s %10s\n", "seek round trip (16-byte request)", "mean us", "median us");
  std::printf("%-44s %12.1f %10.1f\n", "library (Halvic_SetPos)", lib.mean_us, lib.median_us);
  std::printf("%-44s %12.1f %10.1f\n", "plain TCP request/reply", raw.mean_us, raw.median_us);
  std::printf("ratio library / plain (median): %.2f\n", lib.median_us / raw.median_us);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fetch_bench: %s\n", e.what());
    return 1;
  }
}
