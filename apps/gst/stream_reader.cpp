#include "stream_reader.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace halvic::gst {
namespace {

constexpr char kBatchEnd[] = HALVIC_FRAME_END_TEXT;
constexpr std::uint32_t kBatchEndLength = HALVIC_FRAME_END_LENGTH;
constexpr int kOpenAttempts = 5;
constexpr int kFullRefusals = 25;
constexpr std::chrono::milliseconds kFullRetryPause(20);
constexpr int kMaxOutstandingBatches = 2;
// How often a waiting reader looks whether the connection still stands.
constexpr std::chrono::milliseconds kConnectionCheck(50);

}  // namespace

StreamReader::OpenResult StreamReader::Open(const std::string& uri, std::uint32_t frame,
                                            std::uint64_t skip, bool reopening,
                                            std::string* detail) {
  OpenResult result;
  int full_refusals = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool seek_timed_out = false;
    result = OpenOnce(uri, frame, detail, &seek_timed_out);
    // Our own connection, just closed, may still hold the server's last place for a moment.
    if (reopening && result.code == ERR_SERVER_FULL && ++full_refusals < kFullRefusals &&
        !Flushing()) {
      std::this_thread::sleep_for(kFullRetryPause);
      --attempt;
      continue;
    }
    if (!seek_timed_out) break;
    // A flush or a stop is waiting for this seek: no more attempts.
    if (Flushing()) break;
  }
  if (result.code != ERR_OK) {
    Close();
    return result;
  }
  std::unique_lock lock(lock_);
  skip_ = skip;
  last_arrival_ = std::chrono::steady_clock::now();
  AskWhileRoom(lock);
  return result;
}

StreamReader::OpenResult StreamReader::OpenOnce(const std::string& uri, std::uint32_t frame,
                                                std::string* detail, bool* seek_timed_out) {
  Close();
  client_ = Halvic_Create();
  if (client_ == nullptr) return {ERR_CONNECT, "Halvic_Create"};
  Halvic_SetCallback(client_, &StreamReader::OnFrame, this);
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  char text[HALVIC_DETAIL_MAX] = {};
  // The query's result is the one that tells a missing file or a full server apart.
  std::int32_t code = Halvic_QueryStreamInfo(client_, uri.c_str(), &type, text);
  if (code != ERR_OK) return {code, "Halvic_QueryStreamInfo"};
  *detail = text;
  code = Halvic_ConnectByURI(client_, uri.c_str(), 0, 0);
  if (code != ERR_OK) return {code, "Halvic_ConnectByURI"};
  if (frame == 0) return {};
  const std::int32_t reached = Halvic_SetPos(client_, frame);
  // For frame 1 a time-out cannot be told from the reply; on this fresh connection it does not
  // matter: the server answers the first batch only after the seek sent before it.
  if (reached == static_cast<std::int32_t>(frame)) return {};
  // A time-out reads as 1; any other number is a position the server could not reach.
  *seek_timed_out = reached == ERR_TIMEOUT;
  return {reached == ERR_TIMEOUT ? ERR_TIMEOUT : ERR_INVALID_PARAM, "Halvic_SetPos"};
}

StreamReader::OpenResult StreamReader::Describe(const std::string& uri, std::string* detail) {
  Halvic_Stub* client = Halvic_Create();
  if (client == nullptr) return {ERR_CONNECT, "Halvic_Create"};
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  char text[HALVIC_DETAIL_MAX] = {};
  const std::int32_t code = Halvic_QueryStreamInfo(client, uri.c_str(), &type, text);
  Halvic_Destroy(client);
  if (code != ERR_OK) return {code, "Halvic_QueryStreamInfo"};
  *detail = text;
  return {};
}

void StreamReader::Close() {
  Halvic_Stub* client = std::exchange(client_, nullptr);
  // Not under lock_: the destroy waits for a running callback, which takes it.
  if (client != nullptr) Halvic_Destroy(client);
  std::lock_guard lock(lock_);
  for (GstBuffer* buffer : queue_) gst_buffer_unref(buffer);
  queue_.clear();
  queued_bytes_ = 0;
  outstanding_batches_ = 0;
  frames_in_batch_ = false;
  batch_bytes_ = 0;
  last_batch_bytes_ = 0;
  ended_ = false;
  skip_ = 0;
}

bool StreamReader::Flushing() {
  std::lock_guard lock(lock_);
  return flushing_;
}

void StreamReader::SetFlushing(bool flushing) {
  std::lock_guard lock(lock_);
  flushing_ = flushing;
  changed_.notify_all();
}

StreamReader::Status StreamReader::Next(GstBuffer** buffer, std::chrono::milliseconds silence) {
  std::unique_lock lock(lock_);
  for (;;) {
    if (flushing_) return Status::kFlushing;
    if (!queue_.empty()) {
      *buffer = queue_.front();
      queue_.pop_front();
      queued_bytes_ -= gst_buffer_get_size(*buffer);
      AskWhileRoom(lock);
      return Status::kData;
    }
    if (ended_) return Status::kEnd;
    if (client_ == nullptr || !Halvic_IsConnected(client_)) return Status::kBroken;
    if (silence.count() > 0 && std::chrono::steady_clock::now() - last_arrival_ >= silence) {
      return Status::kSilent;
    }
    AskWhileRoom(lock);
    changed_.wait_for(lock, kConnectionCheck);
  }
}

void StreamReader::AskWhileRoom(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  // What is queued plus what the batches on their way are expected to bring stays under the
  // bound (the first batches are asked for before any size is known).
  while (client_ != nullptr && !ended_ && outstanding_batches_ < kMaxOutstandingBatches &&
         queued_bytes_ + static_cast<std::size_t>(outstanding_batches_) * last_batch_bytes_ <
             max_queued_) {
    // Sent without a wait for any reply: safe under the lock the callback takes.
    if (Halvic_AskForNextFrames(client_) != ERR_OK) return;
    ++outstanding_batches_;
    // Silence counts from the request: a queue that stayed full for long is no silent server.
    last_arrival_ = std::chrono::steady_clock::now();
  }
}

void StreamReader::OnFrame(void* user, unsigned char* data, std::uint32_t length) {
  auto* self = static_cast<StreamReader*>(user);
  const bool batch_end = length == kBatchEndLength && std::memcmp(data, kBatchEnd, length) == 0;
  std::unique_lock lock(self->lock_);
  self->last_arrival_ = std::chrono::steady_clock::now();
  if (batch_end) {
    // A batch with no frame at all is how the server says the stream has ended.
    if (!self->frames_in_batch_) self->ended_ = true;
    self->frames_in_batch_ = false;
    self->last_batch_bytes_ = std::exchange(self->batch_bytes_, 0);
    if (self->outstanding_batches_ > 0) --self->outstanding_batches_;
    self->changed_.notify_all();
    return;
  }
  self->frames_in_batch_ = true;
  self->batch_bytes_ += length;
  std::uint64_t skip = std::min<std::uint64_t>(self->skip_, length);
  self->skip_ -= skip;
  if (skip == length) return;
  lock.unlock();
  const auto offset = static_cast<std::size_t>(skip);
  const std::size_t size = length - offset;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_fill(buffer, 0, data + offset, size);
  lock.lock();
  self->queue_.push_back(buffer);
  self->queued_bytes_ += size;
  self->changed_.notify_all();
}

}  // namespace halvic::gst
