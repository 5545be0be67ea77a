#include "tool/gateway/upstream_stream.h"

#include <array>
#include <cstring>
#include <limits>

namespace halvic::gateway {

namespace {

constexpr char kFrameEnd[] = HALVIC_FRAME_END_TEXT;
constexpr std::size_t kFrameEndSize = HALVIC_FRAME_END_LENGTH;
constexpr int kQueryTries = 3;
// Each try on a fresh client: a late reply to a seek on the same connection could be taken for
// the reply to the next one.
constexpr int kSeekTries = 5;
constexpr auto kPoll = std::chrono::milliseconds(100);

}  // namespace

UpstreamStream::UpstreamStream(std::string uri, std::chrono::milliseconds timeout,
                               const std::atomic<bool>* stopping)
    : uri_(std::move(uri)), timeout_(timeout), stopping_(stopping) {}

UpstreamStream::~UpstreamStream() {
  CloseClient();
}

void UpstreamStream::CloseClient() {
  if (stub_ == nullptr) return;
  Halvic_Disconnect(stub_);
  Halvic_Destroy(stub_);
  stub_ = nullptr;
  connected_ = false;
}

int UpstreamStream::Query(std::string* detail) {
  CloseClient();
  {
    std::lock_guard lock(mutex_);
    filling_.clear();
    asked_ = false;
  }
  stub_ = Halvic_Create();
  if (stub_ == nullptr) return ERR_CONNECT;
  Halvic_SetCallback(stub_, &UpstreamStream::OnFrame, this);
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  std::array<char, HALVIC_DETAIL_MAX> text{};
  const int code = Halvic_QueryStreamInfo(stub_, uri_.c_str(), &type, text.data());
  if (code == ERR_OK && detail != nullptr) *detail = text.data();
  return code;
}

int UpstreamStream::Open(std::string* detail) {
  int code = Query(detail);
  for (int tries = 1; code == ERR_TIMEOUT && tries < kQueryTries; ++tries) code = Query(detail);
  return code;
}

void UpstreamStream::Start(std::uint64_t first, std::uint64_t frame_size) {
  first_ = first;
  frame_size_ = frame_size;
}

void UpstreamStream::OnFrame(void* user, unsigned char* data, std::uint32_t length) {
  static_cast<UpstreamStream*>(user)->Deliver(data, length);
}

void UpstreamStream::Deliver(const unsigned char* data, std::uint32_t length) {
  std::lock_guard lock(mutex_);
  last_move_ = std::chrono::steady_clock::now();
  if (length == kFrameEndSize && std::memcmp(data, kFrameEnd, kFrameEndSize) == 0) {
    batch_done_ = true;
    changed_.notify_all();
    return;
  }
  ++batch_frames_;
  const std::uint64_t from = std::min<std::uint64_t>(skip_, length);
  skip_ -= from;
  filling_.insert(filling_.end(), data + from, data + length);
}

int UpstreamStream::Connect() {
  std::uint64_t frame = frame_size_ > 0 ? first_ / frame_size_ : 0;
  // A reached frame 1 reads the same as a time-out: start a frame earlier instead.
  if (frame == 1) frame = 0;
  if (frame > std::numeric_limits<std::int32_t>::max() || (first_ > 0 && frame_size_ == 0)) {
    reason_ = "offset " + std::to_string(first_) + " cannot be reached by frames";
    return ERR_INVALID_PARAM;
  }
  {
    std::lock_guard lock(mutex_);
    skip_ = first_ - frame * frame_size_;
  }
  for (int attempt = 0; attempt < kSeekTries; ++attempt) {
    if (attempt > 0) {
      const int code = Query(nullptr);
      if (code != ERR_OK) {
        reason_ = "query on a fresh client failed with result " + std::to_string(code);
        return code;
      }
    }
    const int code = Halvic_ConnectByURI(stub_, uri_.c_str(), 0, 0);
    if (code != ERR_OK) {
      reason_ = "open failed with result " + std::to_string(code);
      if (code == ERR_TIMEOUT) continue;
      return code;
    }
    if (frame == 0) return ERR_OK;
    const std::int32_t reached = Halvic_SetPos(stub_, static_cast<std::uint32_t>(frame));
    if (static_cast<std::uint64_t>(reached) == frame) return ERR_OK;
    if (reached != ERR_TIMEOUT) {
      reason_ = "seek to frame " + std::to_string(frame) + " reached " + std::to_string(reached);
      return ERR_CONNECT;
    }
    reason_ = "seek to frame " + std::to_string(frame) + " timed out";
  }
  return ERR_TIMEOUT;
}

void UpstreamStream::AskNext() {
  {
    std::lock_guard lock(mutex_);
    filling_.clear();
    batch_done_ = false;
    batch_frames_ = 0;
    asked_ = true;
    last_move_ = std::chrono::steady_clock::now();
  }
  Halvic_AskForNextFrames(stub_);
}

int UpstreamStream::AwaitBatch(std::unique_lock<std::mutex>& lock) {
  while (!batch_done_) {
    changed_.wait_for(lock, kPoll);
    if (batch_done_) break;
    if (stopping_ != nullptr && stopping_->load()) {
      reason_ = "the gateway is stopping";
      return ERR_CONNECT;
    }
    lock.unlock();
    const bool connected = Halvic_IsConnected(stub_);
    lock.lock();
    if (!connected) {
      reason_ = "the server connection broke";
      return ERR_CONNECT;
    }
    if (std::chrono::steady_clock::now() - last_move_ > timeout_) {
      reason_ = "the server sent nothing for " + std::to_string(timeout_.count()) + " ms";
      return ERR_TIMEOUT;
    }
  }
  return ERR_OK;
}

int UpstreamStream::Read(char* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (!connected_) {
    const int code = Connect();
    if (code != ERR_OK) return code;
    connected_ = true;
    AskNext();
  }
  while (ready_at_ == ready_.size()) {
    if (ended_) return ERR_OK;
    std::unique_lock lock(mutex_);
    const int code = AwaitBatch(lock);
    if (code != ERR_OK) return code;
    if (batch_frames_ == 0) {
      ended_ = true;
      return ERR_OK;
    }
    ready_.swap(filling_);
    ready_at_ = 0;
    lock.unlock();
    // One batch read ahead while this one is taken.
    AskNext();
  }
  const std::size_t n = std::min(size, ready_.size() - ready_at_);
  std::memcpy(buffer, ready_.data() + ready_at_, n);
  ready_at_ += n;
  *got = n;
  return ERR_OK;
}

}  // namespace halvic::gateway
