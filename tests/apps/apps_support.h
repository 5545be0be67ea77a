// What the server and tool tests share: temporary directories with sample files, a server on an
// ephemeral loopback port, and a raw client that speaks the wire protocol with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_socket.h"
#include "server/server.h"

namespace halvic::apps_test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reproducible bytes that repeat nowhere (so a misplaced frame shows).
Bytes PatternBytes(std::size_t size, std::uint32_t seed);
// 188-byte packets, each beginning with the MPEG-TS sync byte 0x47.
Bytes TsBytes(std::size_t packets, std::uint32_t seed);
void WriteFile(const std::filesystem::path& file, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& file);

// A server on 127.0.0.1 with a free port, over `root`, quiet unless HALVIC_TEST_SERVER_LOG is set.
std::unique_ptr<server::Server> StartServer(server::ServerOptions options);
server::ServerOptions TestOptions(const std::filesystem::path& root);

struct Message {
  std::uint8_t type = 0;
  std::uint8_t count = 0;
  std::uint8_t index = 0;
  Bytes data;
};

// A blocking loopback socket whose every read is bounded by `timeout`.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // To a numeric address other than 127.0.0.1 ("::1").
  RawClient(const std::string& address, std::uint16_t port,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  void Send(std::string_view bytes);
  void Send(const Bytes& bytes);
  // Nothing when the wait runs out or the connection ends.
  std::optional<Bytes> ReadExactly(std::size_t count);
  std::optional<Message> ReadMessage();
  // The frames of one batch up to its MSG_FRAME_END, fragments joined; nothing on a broken stream
  // or a malformed message (which also fails the test).
  std::optional<std::vector<Bytes>> ReadBatch();
  // True when the server closes the connection within the wait.
  bool WaitForClose();
  int fd() const { return socket_.fd(); }

 private:
  raw::LoopbackSocket socket_;
};

using raw::Request;
using raw::SeekRequest;

}  // namespace halvic::apps_test
