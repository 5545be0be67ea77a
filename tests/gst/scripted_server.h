// A stand-in for a server where the reference server cannot play the part: one whose detail text
// lacks the size and frame size, one that falls silent after the open, or one that misbehaves on
// purpose. It answers the stream query and the open, and then answers requests for frames as its
// script says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gst_support.h"
#include "support/loopback_server.h"

namespace halvic::gst_test {

// How a scripted server answers requests for frames.
struct FrameScript {
  enum class Kind {
    // `data` in frames of `frame_bytes`, a few per batch; with no data, never an answer.
    kServe,
    // From the first request on, `unasked_bytes` of 64 KiB frames in batches nobody asked for,
    // as fast as the client takes them; then every request gets an empty batch (the end).
    kUnasked,
    // From the first request on, batches of 1-byte frames nobody asked for, for `duration`;
    // then every request gets an empty batch.
    kOneByteFrames,
    // Every request: a batch of frames that hold no byte, after `duration`, for ever.
    kEmptyFrames,
  };
  Kind kind = Kind::kServe;
  std::uint64_t unasked_bytes = 0;
  std::chrono::milliseconds duration{0};
};

class ScriptedServer {
 public:
  // `data` empty: silent after the open.
  ScriptedServer(std::string detail, Bytes data = {}, std::size_t frame_bytes = 1000);
  ScriptedServer(std::string detail, FrameScript script);
  ~ScriptedServer();
  std::uint16_t port() const { return server_.port(); }

  // Requests for frames received, and frame bytes sent, over all connections so far.
  std::uint64_t FrameRequests() const { return frame_requests_; }
  std::uint64_t FrameBytesSent() const { return frame_bytes_sent_; }

 private:
  ScriptedServer(std::string detail, Bytes data, std::size_t frame_bytes, FrameScript script);
  void Answer(test::LoopbackServer::Connection& connection, char type);
  // Sends batches built from `batch` (each holding `payload` frame bytes) until `enough` says
  // so, the connection fails or the server is going away.
  template <typename Enough>
  void Flood(test::LoopbackServer::Connection& connection, const std::string& batch,
             std::size_t payload, Enough enough);

  const std::string detail_;
  const Bytes data_;
  const std::size_t frame_bytes_;
  const FrameScript script_;
  std::mutex lock_;
  std::map<const void*, std::size_t> sent_;  // bytes served, per connection
  std::atomic<std::uint64_t> frame_requests_{0};
  std::atomic<std::uint64_t> frame_bytes_sent_{0};
  std::atomic<bool> stopping_{false};
  test::LoopbackServer server_;  // last: its threads end before the members above go
};

}  // namespace halvic::gst_test
