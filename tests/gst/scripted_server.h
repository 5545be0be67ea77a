// A stand-in for a server where the reference server cannot play the part: one whose detail text
// lacks the size and frame size, or one that falls silent after the open. It answers the stream
// query and the open, and then either serves `data` in frames of `frame_bytes`, a few per batch,
// or never answers a request for frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gst_support.h"
#include "support/loopback_server.h"

namespace halvic::gst_test {

class ScriptedServer {
 public:
  // `data` empty: silent after the open.
  ScriptedServer(std::string detail, Bytes data = {}, std::size_t frame_bytes = 1000);
  std::uint16_t port() const { return server_.port(); }

 private:
  void Answer(test::LoopbackServer::Connection& connection, char type);

  const std::string detail_;
  const Bytes data_;
  const std::size_t frame_bytes_;
  std::mutex lock_;
  std::map<const void*, std::size_t> sent_;  // bytes served, per connection
  test::LoopbackServer server_;              // last: its threads end before the members above go
};

}  // namespace halvic::gst_test
