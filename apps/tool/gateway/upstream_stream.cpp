/*
 * Reads one upstream stream in order, from an offset that can be chosen after opening. Open must
 * succeed before Read, and Start belongs between the two, because the seek is put off until the
 * first Read. Failures come back as result codes, and those from Read also leave a text for
 * Reason.
 */
#include "tool/gateway/upstream_stream.h"

#include <algorithm>
#include <limits>

namespace halvic::gateway {

namespace {

// The open tries again by itself while its time-out lasts; a server that never answers is a 504
// after this long, not after the stall time-out meant for a stream under way.
constexpr std::chrono::milliseconds kOpenTimeout{3000};

}  // namespace

UpstreamStream::UpstreamStream(std::string uri, std::chrono::milliseconds timeout,
                               const std::atomic<bool>* stopping)
    : uri_(std::move(uri)), timeout_(timeout), stopping_(stopping) {}

UpstreamStream::~UpstreamStream() {
  Halvic_StreamClose(stream_);
}

int UpstreamStream::Open(std::string* detail) {
  // Takes the shorter of the two time-outs and keeps it within 1 and the 32-bit maximum: 10 s
  // becomes 3000 ms, and 0 becomes 1 ms.
  const auto timeout_ms = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::min(timeout_, kOpenTimeout).count(), 1,
                               std::numeric_limits<std::int32_t>::max()));
  std::int32_t code = ERR_TIMEOUT;
  // Lets go of the handle from an earlier Open before the pointer is overwritten; otherwise that
  // stream would leak.
  Halvic_StreamClose(stream_);
  stream_ = Halvic_StreamOpen(uri_.c_str(), timeout_ms, &code);
  if (code == ERR_OK && detail != nullptr) *detail = Halvic_StreamDetail(stream_);
  return code;
}

int UpstreamStream::Failed(const char* what, int code) {
  reason_ = what;
  reason_ += ": ";
  reason_ += Halvic_StreamResultDescription(code);
  return code;
}

int UpstreamStream::Read(char* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (stream_ == nullptr) return Failed("read", ERR_CONNECT);
  // Looked at once per call, before any blocking work, so a read already under way is not cut
  // short by the flag.
  if (stopping_ != nullptr && stopping_->load()) {
    reason_ = "the gateway is stopping";
    return ERR_CONNECT;
  }
  // Runs until it succeeds once: a failed seek leaves placed_ false and the next Read tries again.
  // After that, Start has no effect. An offset of 0 needs no seek.
  if (!placed_) {
    if (first_ > 0) {
      const int code = Halvic_StreamSeek(stream_, first_);
      if (code != ERR_OK) return Failed("seek", code);
    }
    placed_ = true;
  }
  std::uint32_t n = 0;
  // The API takes a 32-bit size, so a larger request is capped rather than wrapped; the caller
  // learns the real amount from got.
  const int code = Halvic_StreamRead(stream_, buffer,
                                     static_cast<std::uint32_t>(std::min<std::size_t>(
                                         size, std::numeric_limits<std::uint32_t>::max())),
                                     &n);
  if (code != ERR_OK) return Failed("read", code);
  *got = n;
  return ERR_OK;
}

}  // namespace halvic::gateway
