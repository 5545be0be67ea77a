// A VOD server as far as one test needs it: it answers each request by its message type with
// the bytes the test gives, each piece sent as a TCP segment of its own, and keeps every request
// it received. Requests of a type the test gives nothing for go unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace halvic::test {

using std::chrono::milliseconds;

// The pieces of one reply, each its own TCP segment.
using Segments = std::vector<std::string>;

// Request types as the client sends them.
inline constexpr std::uint8_t kFileInfoRequest = 1;
inline constexpr std::uint8_t kOpenRequest = 2;
inline constexpr std::uint8_t kNextFramesRequest = 4;
inline constexpr std::uint8_t kSeekRequest = 5;

// Requests carry no length: each runs from its magic to the next one.
inline std::vector<std::string> SplitRequests(std::string_view bytes) {
  std::vector<std::string> requests;
  std::size_t at = bytes.find("Phyde");
  while (at != std::string_view::npos) {
    const std::size_t next = bytes.find("Phyde", at + 5);
    requests.emplace_back(bytes.substr(at, next == std::string_view::npos ? next : next - at));
    at = next;
  }
  return requests;
}

class ScriptedServer {
 public:
  // The reply to one request (its whole bytes, magic included); empty for none. Called on the
  // connection's own thread, so it may block to send more (through `connection`).
  using Answer = std::function<Segments(LoopbackServer::Connection& connection, std::uint8_t type,
                                        std::string_view request)>;

  explicit ScriptedServer(std::map<std::uint8_t, Segments> script = {},
                          milliseconds pause = milliseconds(20))
      : ScriptedServer(
            [script = std::move(script)](LoopbackServer::Connection&, std::uint8_t type,
                                         std::string_view) {
              const auto found = script.find(type);
              return found == script.end() ? Segments{} : found->second;
            },
            pause) {}

  ScriptedServer(Answer answer, milliseconds pause) : answer_(std::move(answer)), pause_(pause) {
    server_.SetResponder([this](LoopbackServer::Connection& connection, std::string_view arrived,
                                std::string_view) {
      for (const std::string& request : SplitRequests(arrived)) {
        const std::uint8_t type = request.size() > 5 ? static_cast<std::uint8_t>(request[5]) : 0;
        const Segments reply = answer_(connection, type, request);
        // Always without Nagle's delay: a seek reply has 50 ms to arrive.
        if (!reply.empty()) connection.SendSegments(reply, pause_);
      }
    });
  }

  bool ok() const { return server_.ok(); }
  std::uint16_t port() const { return server_.port(); }
  LoopbackServer& loopback() { return server_; }
  const LoopbackServer& loopback() const { return server_; }

  // vodu://127.0.0.1:<port>/<path>
  std::string Uri(std::string_view path, std::string_view scheme = "vodu") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + "/" + std::string(path);
  }

  std::vector<std::string> Requests(std::size_t connection = 0) const {
    return SplitRequests(server_.Received(connection));
  }

  bool WaitForRequests(std::size_t count, milliseconds limit, std::size_t connection = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Requests(connection).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

 private:
  Answer answer_;
  milliseconds pause_;
  // Last: its threads, which call answer_, end before the fields above go.
  LoopbackServer server_;
};

}  // namespace halvic::test
