// Pieces every part of the fetch benchmark shares: a blocking loopback socket, the header
// follower a plain reader needs, the request bytes, clocks and process CPU time.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_socket.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User plus system CPU seconds of this process so far, every thread included.
inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The q-th quantile (0..1) of the samples; sorts them.
inline double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// A fresh folder under the system's temporary one, removed with all it holds at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The plain reader's connection: a break, or a wait of more than 10 s, ends the run.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : socket_(port, std::chrono::seconds(10)) {}
  void Send(const std::string& bytes) { socket_.Send(bytes); }
  std::size_t Read(unsigned char* into, std::size_t size);
  void ReadExactly(unsigned char* into, std::size_t size);

 private:
  halvic::raw::LoopbackSocket socket_;
};

using halvic::raw::Request;
using halvic::raw::SeekRequest;

// The least a plain reader must do: follow the headers to count frame bytes and see the end of
// each batch; the data itself is skipped.
struct StreamCounter {
  std::array<unsigned char, 10> header{};
  std::size_t have = 0;
  std::size_t skip = 0;
  std::uint64_t data = 0;
  std::uint64_t batch_messages = 0;
  bool batch_end = false;

  void Feed(const unsigned char* p, std::size_t n);
};

// Reads one open stream to its end with reads of `read_size` bytes: frame data bytes.
std::uint64_t PlainFetch(std::uint16_t port, const std::string& path, std::size_t read_size);

}  // namespace bench
