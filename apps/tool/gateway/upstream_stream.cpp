#include "tool/gateway/upstream_stream.h"

#include <array>
#include <cstring>
#include <limits>

namespace halvic::gateway {

namespace {

constexpr char kFrameEnd[] = HALVIC_FRAME_END_TEXT;
constexpr std::size_t kFrameEndSize = HALVIC_FRAME_END_LENGTH;
// Each try on a fresh client: a late reply to a seek on the same connection could be taken for
// the reply to the next one.
constexpr int kSeekTries = 5;
constexpr auto kPoll = std::chrono::milliseconds(100);

}  // namespace

UpstreamStream::UpstreamStream(std::string uri, std::chrono::milliseconds stall_timeout)
    : uri_(std::move(uri)), stall_timeout_(stall_timeout) {}

UpstreamStream::~UpstreamStream() {
  CloseClient();
}

void UpstreamStream::CloseClient() {
  if (stub_ == nullptr) return;
  {
    // No write may start once the client is going; one in progress is waited for.
    std::unique_lock lock(mutex_);
    writer_ = nullptr;
    changed_.wait(lock, [this] { return !writing_; });
  }
  Halvic_Disconnect(stub_);
  Halvic_Destroy(stub_);
  stub_ = nullptr;
}

int UpstreamStream::Query(std::string* detail) {
  CloseClient();
  stub_ = Halvic_Create();
  if (stub_ == nullptr) return ERR_CONNECT;
  Halvic_SetCallback(stub_, &UpstreamStream::OnFrame, this);
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  std::array<char, HALVIC_DETAIL_MAX> text{};
  const int code = Halvic_QueryStreamInfo(stub_, uri_.c_str(), &type, text.data());
  if (code == ERR_OK && detail != nullptr) *detail = text.data();
  return code;
}

void UpstreamStream::OnFrame(void* user, unsigned char* data, std::uint32_t length) {
  static_cast<UpstreamStream*>(user)->Deliver(data, length);
}

void UpstreamStream::Deliver(const unsigned char* data, std::uint32_t length) {
  std::unique_lock lock(mutex_);
  last_move_ = std::chrono::steady_clock::now();
  if (length == kFrameEndSize && std::memcmp(data, kFrameEnd, kFrameEndSize) == 0) {
    batch_done_ = true;
    changed_.notify_all();
    return;
  }
  ++batch_frames_;
  if (writer_ == nullptr || write_failed_) return;
  std::uint64_t from = std::min<std::uint64_t>(skip_, length);
  skip_ -= from;
  std::uint64_t n = length - from;
  if (left_) n = std::min(n, *left_);
  if (n == 0) return;
  const Writer* writer = writer_;
  writing_ = true;
  lock.unlock();
  // The frame's bytes are valid only during this call: they are written out before it returns.
  const bool ok =
      (*writer)(reinterpret_cast<const char*>(data + from), static_cast<std::size_t>(n));
  lock.lock();
  writing_ = false;
  last_move_ = std::chrono::steady_clock::now();
  if (ok) {
    written_ += n;
    if (left_) *left_ -= n;
  } else {
    write_failed_ = true;
  }
  changed_.notify_all();
}

bool UpstreamStream::Open(std::uint64_t frame, std::string* reason) {
  for (int attempt = 0; attempt < kSeekTries; ++attempt) {
    if (attempt > 0) {
      const int code = Query(nullptr);
      if (code != ERR_OK) {
        *reason = "query on a fresh client failed with result " + std::to_string(code);
        return false;
      }
    }
    const int code = Halvic_ConnectByURI(stub_, uri_.c_str(), 0, 0);
    if (code != ERR_OK) {
      *reason = "open failed with result " + std::to_string(code);
      if (code == ERR_TIMEOUT) continue;
      return false;
    }
    if (frame == 0) return true;
    const std::int32_t reached = Halvic_SetPos(stub_, static_cast<std::uint32_t>(frame));
    if (static_cast<std::uint64_t>(reached) == frame) return true;
    if (reached != ERR_TIMEOUT) {
      *reason = "seek to frame " + std::to_string(frame) + " reached " + std::to_string(reached);
      return false;
    }
    *reason = "seek to frame " + std::to_string(frame) + " timed out";
  }
  return false;
}

bool UpstreamStream::AwaitBatch(std::string* reason) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (write_failed_) return false;
    if (batch_done_ || (left_ && *left_ == 0)) return true;
    changed_.wait_for(lock, kPoll);
    if (write_failed_ || batch_done_ || (left_ && *left_ == 0)) continue;
    lock.unlock();
    const bool connected = Halvic_IsConnected(stub_);
    lock.lock();
    if (!connected) {
      *reason = "the server connection broke";
      return false;
    }
    if (!writing_ && std::chrono::steady_clock::now() - last_move_ > stall_timeout_) {
      *reason = "the server sent nothing for " + std::to_string(stall_timeout_.count()) + " ms";
      return false;
    }
  }
}

StreamOutcome UpstreamStream::Stream(std::uint64_t first, std::optional<std::uint64_t> count,
                                     std::uint64_t frame_size, const Writer& writer) {
  StreamOutcome outcome;
  std::uint64_t frame = frame_size > 0 ? first / frame_size : 0;
  // A reached frame 1 reads the same as a time-out: start a frame earlier instead.
  if (frame == 1) frame = 0;
  if (frame > std::numeric_limits<std::int32_t>::max() || (first > 0 && frame_size == 0)) {
    outcome.end = StreamOutcome::End::kUpstream;
    outcome.reason = "offset " + std::to_string(first) + " cannot be reached by frames";
    return outcome;
  }
  {
    std::lock_guard lock(mutex_);
    skip_ = first - frame * frame_size;
    left_ = count;
    written_ = 0;
    write_failed_ = false;
  }
  if (!Open(frame, &outcome.reason)) {
    outcome.end = StreamOutcome::End::kUpstream;
    return outcome;
  }
  {
    std::lock_guard lock(mutex_);
    writer_ = &writer;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      batch_done_ = false;
      batch_frames_ = 0;
      last_move_ = std::chrono::steady_clock::now();
    }
    Halvic_AskForNextFrames(stub_);
    const bool going = AwaitBatch(&outcome.reason);
    std::lock_guard lock(mutex_);
    if (!going) {
      outcome.end =
          write_failed_ ? StreamOutcome::End::kWriteFailed : StreamOutcome::End::kUpstream;
      break;
    }
    if (left_ && *left_ == 0) break;
    if (batch_frames_ == 0) {
      if (left_) {
        outcome.end = StreamOutcome::End::kUpstream;
        outcome.reason = "the stream ended " + std::to_string(*left_) + " bytes early";
      }
      break;
    }
  }
  // The writer is the caller's: no delivery may use it once this returns.
  CloseClient();
  std::lock_guard lock(mutex_);
  outcome.bytes = written_;
  return outcome;
}

}  // namespace halvic::gateway
