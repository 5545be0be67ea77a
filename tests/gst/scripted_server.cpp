/*
 * Plays the server's side of the protocol over loopback connections. A responder picks the message
 * headers out of the bytes that arrive and hands each type to Answer, which replies with the
 * detail text, a bare header for the open, or frames as the script says. Progress through the
 * served data is kept per connection in one shared map, so it is touched only under lock_. The
 * floods bypass the single reply and send a prebuilt batch repeatedly.
 */
#include "scripted_server.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace halvic::gst_test {
namespace {

constexpr std::size_t kFramesPerBatch = 8;
constexpr std::size_t kFloodFrameBytes = 64 * 1024;
constexpr std::size_t kFloodFramesPerBatch = 16;
constexpr std::size_t kTinyFramesPerBatch = 4096;

std::string Header(char type) {
  return std::string("Phyde") + type;
}

// Low byte first: 1000 (0x03e8) goes out as e8 03. Two bytes carry at most 65535, so a longer
// length must be split by the caller.
void AppendLength(std::string& out, std::size_t length) {
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
}

// One MSG_FRAMES message of `length` bytes of `fill`, in fragments of at most 32767 bytes.
void AppendFrame(std::string& out, std::size_t length, char fill) {
  constexpr std::size_t kMaxFragment = 32767;
  // Rounds up: 65536 bytes make three fragments of 32767, 32767 and 2. An empty frame still takes
  // one fragment, which carries its zero length. The count travels in one byte, so a frame must
  // fit in 255 fragments.
  const std::size_t count = length == 0 ? 1 : (length + kMaxFragment - 1) / kMaxFragment;
  for (std::size_t index = 0, done = 0; index < count; ++index) {
    const std::size_t n = std::min(kMaxFragment, length - done);
    out += Header(4);
    out.push_back(static_cast<char>(count));
    out.push_back(static_cast<char>(index));
    AppendLength(out, n);
    out.append(n, fill);
    done += n;
  }
}

// `frames` frames of `length` bytes each, then the end of the batch.
std::string Batch(std::size_t frames, std::size_t length) {
  std::string batch;
  for (std::size_t i = 0; i < frames; ++i)
    AppendFrame(batch, length, static_cast<char>('a' + i % 26));
  return batch + Header(6);
}

}  // namespace

ScriptedServer::ScriptedServer(std::string detail, Bytes data, std::size_t frame_bytes)
    : ScriptedServer(std::move(detail), std::move(data), frame_bytes, FrameScript{}) {}

ScriptedServer::ScriptedServer(std::string detail, FrameScript script)
    : ScriptedServer(std::move(detail), {}, 0, script) {}

ScriptedServer::ScriptedServer(std::string detail, Bytes data, std::size_t frame_bytes,
                               FrameScript script)
    : detail_(std::move(detail)),
      data_(std::move(data)),
      frame_bytes_(frame_bytes),
      script_(script) {
  server_.SetResponder([this](test::LoopbackServer::Connection& connection,
                              std::string_view arrived, std::string_view) {
    // One arrival may hold several messages, answered in order; the type is the byte right after
    // the five of the marker.
    for (std::size_t at = arrived.find("Phyde"); at != std::string_view::npos;
         at = arrived.find("Phyde", at + 1)) {
      if (at + 5 < arrived.size()) Answer(connection, arrived[at + 5]);
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // Set before server_ is destroyed and its threads end: a Flood still running sees it before its
  // next batch and returns.
  stopping_ = true;
}

template <typename Enough>
void ScriptedServer::Flood(test::LoopbackServer::Connection& connection, const std::string& batch,
                           std::size_t payload, Enough enough) {
  while (!stopping_ && !enough()) {
    if (!connection.Send(batch)) return;
    frame_bytes_sent_ += payload;
  }
}

void ScriptedServer::Answer(test::LoopbackServer::Connection& connection, char type) {
  std::string reply;
  if (type == 1) {
    reply = Header(1) + std::string(2, '\0');
    AppendLength(reply, detail_.size());
    reply += detail_;
  } else if (type == 2) {
    reply = Header(2);
  } else if (type == 4) {
    ++frame_requests_;
    bool first = false;
    {
      std::lock_guard lock(lock_);
      // Inserts only when the connection is new, so first is true for its first request alone. The
      // lock ends with this block because kServe takes it again, and a std::mutex cannot be locked
      // twice by one thread.
      first = sent_.emplace(&connection, 0).second;
    }
    switch (script_.kind) {
      case FrameScript::Kind::kServe: {
        if (data_.empty()) return;
        std::lock_guard lock(lock_);
        std::size_t& sent = sent_[&connection];
        // With 1000-byte frames and 20000 bytes of data, three requests get 8000, 8000 and 4000
        // bytes; a fourth gets just the end of the batch.
        for (std::size_t frame = 0; frame < kFramesPerBatch && sent < data_.size(); ++frame) {
          const std::size_t length = std::min(frame_bytes_, data_.size() - sent);
          reply += Header(4);
          reply.push_back(1);  // one fragment
          reply.push_back(0);  // its index
          AppendLength(reply, length);
          reply.append(reinterpret_cast<const char*>(data_.data() + sent), length);
          sent += length;
        }
        reply += Header(6);
        break;
      }
      case FrameScript::Kind::kUnasked: {
        if (!first) {
          reply = Header(6);
          break;
        }
        const std::string batch = Batch(kFloodFramesPerBatch, kFloodFrameBytes);
        const std::size_t payload = kFloodFramesPerBatch * kFloodFrameBytes;
        std::uint64_t flooded = 0;
        // The total is checked before each batch and grows by whole batches of 1048576 bytes: a
        // script of 1500000 sends two, one of 0 sends none.
        Flood(connection, batch, payload, [&] {
          if (flooded >= script_.unasked_bytes) return true;
          flooded += payload;
          return false;
        });
        return;
      }
      case FrameScript::Kind::kOneByteFrames: {
        if (!first) {
          reply = Header(6);
          break;
        }
        const std::string batch = Batch(kTinyFramesPerBatch, 1);
        const auto until = std::chrono::steady_clock::now() + script_.duration;
        // The clock is read only between batches, so the last one may finish after the deadline.
        Flood(connection, batch, kTinyFramesPerBatch,
              [&] { return std::chrono::steady_clock::now() >= until; });
        return;
      }
      case FrameScript::Kind::kEmptyFrames:
        if (script_.duration.count() > 0) std::this_thread::sleep_for(script_.duration);
        reply = Batch(kFramesPerBatch, 0);
        break;
    }
  } else {
    return;
  }
  connection.Send(reply);
}

}  // namespace halvic::gst_test
