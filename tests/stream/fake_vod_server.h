// A VOD server for the stream tests, on the test's own loopback server: it serves one file from
// memory the way the reference server does (file information, open, batches of frames from the
// position, seeks answered with the frame reached), and misbehaves as a test asks: seek replies
// late, lost, cut or wrong, frames nobody asked for, floods of tiny frames, batches of empty
// frames, silence, a connection closed mid-batch. Runs where the test programs run (Wine too).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/scripted_server.h"
#include "support/wire_messages.h"

namespace halvic::test {

// Reproducible bytes in which no 4-byte run repeats soon, so a misplaced byte shows.
inline std::string PatternContent(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A message of type 4 or 5 in fragments of at most 32767 bytes, as a server writes it.
inline std::string Message(std::uint8_t type, std::string_view data) {
  constexpr std::size_t kMost = 32767;
  const std::size_t count = std::max<std::size_t>(1, (data.size() + kMost - 1) / kMost);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += Fragment(type, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(i),
                    data.substr(i * kMost, kMost));
  }
  return out;
}

class FakeVodServer {
 public:
  enum class SeekReplies {
    kPrompt,
    kLate,       // each one 80 ms after the seek, past the library's 50 ms
    kLost,       // the server seeks but never answers
    kCut,        // the reply in two segments, the second 80 ms after the first
    kWrongOnce,  // the first seek of the server's life is answered with another frame
    kLateOnce,   // only the first seek of the server's life is answered late
    kShortOnce,  // the first seek's reply stops short of the length its header gives
  };

  struct Options {
    std::string content;
    std::size_t frame_size = 1000;
    std::size_t batch_frames = 4;
    SeekReplies seek_replies = SeekReplies::kPrompt;
    // The detail text; empty: "format=unknown size=... frames=... frame_size=... path=...".
    std::string detail;
  };

  // Called for each next-frames request of a connection (counted from 0 over the server's
  // life) before the server answers it; returns true when it answered itself (through
  // `connection`), so the server sends nothing more for the request.
  using BatchHook = std::function<bool(LoopbackServer::Connection& connection, int request)>;
  // Called once a connection has been opened, before anything else is read from it.
  using OpenHook = std::function<void(LoopbackServer::Connection& connection)>;

  explicit FakeVodServer(Options options)
      : options_(std::move(options)),
        server_([this](LoopbackServer::Connection& c, std::uint8_t type,
                       std::string_view request) { return Answer(c, type, request); },
                milliseconds(80)) {}

  void OnBatch(BatchHook hook) { batch_hook_ = std::move(hook); }
  void OnOpen(OpenHook hook) { open_hook_ = std::move(hook); }

  bool ok() const { return server_.ok(); }
  std::string Uri(std::string_view path = "film.bin") const { return server_.Uri(path); }
  ScriptedServer& scripted() { return server_; }
  std::size_t Connections() const { return server_.loopback().ConnectionCount(); }
  int BatchRequests() const { return batch_requests_.load(); }
  int SeekRequests() const { return seek_requests_.load(); }
  std::size_t Frames() const {
    return (options_.content.size() + options_.frame_size - 1) / options_.frame_size;
  }
  std::string DetailText() const {
    if (!options_.detail.empty()) return options_.detail;
    return "format=unknown size=" + std::to_string(options_.content.size()) +
           " frames=" + std::to_string(Frames()) +
           " frame_size=" + std::to_string(options_.frame_size) + " path=film.bin";
  }
  // The frames of one batch from frame `first`, and its end.
  std::string Batch(std::size_t first) const {
    std::string out;
    for (std::size_t frame = first; frame < first + options_.batch_frames && frame < Frames();
         ++frame) {
      out += Message(4, std::string_view(options_.content)
                            .substr(frame * options_.frame_size, options_.frame_size));
    }
    return out + HeaderOnly(6);
  }

 private:
  Segments Answer(LoopbackServer::Connection& connection, std::uint8_t type,
                  std::string_view request) {
    const std::string body(request.substr(std::min<std::size_t>(6, request.size())));
    const bool missing = body.find("missing") != std::string::npos;
    switch (type) {
      case kFileInfoRequest:
        if (missing) return {HeaderOnly(7)};
        if (body.find("full") != std::string::npos) return {HeaderOnly(9)};
        return {FileInfo(DetailText())};
      case kOpenRequest:
        if (missing) return {HeaderOnly(7)};
        connection.Send(HeaderOnly(2));
        if (open_hook_) open_hook_(connection);
        return {};
      case kSeekRequest:
        return Seek(connection, body);
      case kNextFramesRequest: {
        const int number = batch_requests_.fetch_add(1);
        if (batch_hook_ && batch_hook_(connection, number)) return {};
        std::size_t& position = PositionOf(connection);
        const std::string batch = Batch(position);
        position = std::min(position + options_.batch_frames, Frames());
        return {batch};
      }
      default:
        return {};
    }
  }

  Segments Seek(LoopbackServer::Connection& connection, const std::string& digits) {
    const int number = seek_requests_.fetch_add(1);
    std::size_t frame = 0;
    for (char c : digits) {
      if (c >= '0' && c <= '9') frame = frame * 10 + static_cast<std::size_t>(c - '0');
    }
    frame = std::min(frame, Frames());
    PositionOf(connection) = frame;
    const std::string reply = Message(5, std::to_string(frame));
    switch (options_.seek_replies) {
      case SeekReplies::kPrompt:
        return {reply};
      case SeekReplies::kLate:
        std::this_thread::sleep_for(milliseconds(80));
        return {reply};
      case SeekReplies::kLost:
        return {};
      case SeekReplies::kCut:
        // Each piece its own segment, 80 ms apart.
        return {reply.substr(0, 7), reply.substr(7)};
      case SeekReplies::kWrongOnce:
        if (number == 0) return {Message(5, std::to_string(frame + 1))};
        return {reply};
      case SeekReplies::kShortOnce:
        // Whatever the connection brings next would be taken for the rest of this reply.
        if (number == 0) return {FragmentHeader(5, 1, 0, 20) + "12"};
        return {reply};
      case SeekReplies::kLateOnce:
        if (number == 0) std::this_thread::sleep_for(milliseconds(80));
        return {reply};
    }
    return {};
  }

  std::size_t& PositionOf(LoopbackServer::Connection& connection) {
    std::lock_guard guard(lock_);
    return positions_[&connection];
  }

  const Options options_;
  BatchHook batch_hook_;
  OpenHook open_hook_;
  std::atomic<int> batch_requests_{0};
  std::atomic<int> seek_requests_{0};
  std::mutex lock_;
  // Each connection's frame position, touched only on that connection's thread.
  std::map<const LoopbackServer::Connection*, std::size_t> positions_;
  // Last: its threads, which call Answer, end before the fields above go.
  ScriptedServer server_;
};

}  // namespace halvic::test
