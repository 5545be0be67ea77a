// The reference VOD server: serves the regular files under one directory over the wire protocol,
// many clients at once on a few threads. Usable by the `halvic` tool, tests and benchmarks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

namespace halvic::server {

struct ServerOptions {
  std::filesystem::path root;
  std::string bind = "127.0.0.1";
  // 0 picks a free port; Port() tells which.
  std::uint16_t port = 9000;
  std::size_t max_clients = 256;
  // Connections served at once from one client address; more are told the server is full. One
  // address cannot take every slot, yet a few players behind one router still fit.
  std::size_t max_per_address = 32;
  // Bytes per frame, 16 to 262143; for an MPEG-TS file rounded down to whole 188-byte packets.
  std::uint32_t frame_size = 65536;
  std::uint32_t frames_per_batch = 32;
  // A connection that sent no complete request and took no frames for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // A connection whose bytes have not made a complete request for this long is closed.
  std::chrono::milliseconds partial_timeout{5000};
  // A text with no magic behind it (a path, seek digits short of ten) ends with the bytes that
  // have arrived once nothing more is waiting on the socket. A positive settle waits that much
  // longer for further pieces, for clients that send a request in pieces with gaps between.
  std::chrono::milliseconds settle{0};
  unsigned threads = 0;  // 0: up to 4, by the machine
  // One line per connection event; null keeps the server quiet.
  std::ostream* log = nullptr;
  // SIGINT and SIGTERM end Wait().
  bool stop_on_signals = false;
};

// What the file-information reply says about a file.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint32_t frame_size = 0;  // the frame size actually used for this file
  std::uint64_t frames = 0;
  std::string format;  // "MPEG-TS", "MP4", "MPEG-PS" or "unknown"
};

// What an open file holds: its size, its format by its first bytes, the frame size for that
// format and the frame count from it.
FileFacts DescribeFile(int fd, std::uint32_t frame_size);
// The reply text: at least 10 bytes, at most 259.
std::string InfoText(const FileFacts& facts, const std::string& path);

class Server {
 public:
  // Throws std::invalid_argument for options out of range.
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds and starts serving; throws std::system_error when the address cannot be bound or
  // std::runtime_error when the root is not a directory.
  void Start();
  std::uint16_t Port() const;
  // Closes every connection and ends the threads; bounded; safe to call more than once.
  void Stop();
  // Blocks until Stop() is called elsewhere or, with stop_on_signals, a signal arrives; then
  // stops the server.
  void Wait();
  // Connections that are being served (not the ones turned away as over the limit).
  std::size_t ClientCount() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvic::server
