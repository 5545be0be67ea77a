#include "stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "detail_fields.h"
#include "protocol/byte_copy.h"

namespace halvic::stream {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{15000};
// How often a waiting reader looks whether the connection still stands.
constexpr milliseconds kConnectionCheck{50};
// A read that waited longer than this counts as a stall.
constexpr milliseconds kStall{1000};
constexpr int kMostBatchesAsked = 2;
// A waiting reader is woken once the ring holds this much (or what it asked for, if less).
constexpr std::size_t kWakeBytes = 256 * 1024;
// Batches in a row that bring frames but not a byte: a server that makes no progress, which is
// reported as a broken stream instead of being asked again for ever.
constexpr int kMostFruitlessBatches = 64;
// Seek tries: one on the stream's own connection, then each on a fresh one. Each waits for the
// library's seek reply time (50 ms).
constexpr int kSeekTriesOnFresh = 3;
constexpr int kRenewals = 2;
// A server that is full right after our own connection closed may not have freed its place yet.
constexpr int kFullRetries = 25;
constexpr milliseconds kFullRetryPause{20};
// The longest a seek waits for the batches already asked for to end before it gives up on the
// connection and opens a fresh one.
constexpr milliseconds kMostDrain{2000};

bool IsBatchEnd(const unsigned char* data, std::uint32_t length) {
  return length == HALVIC_FRAME_END_LENGTH &&
         std::memcmp(data, HALVIC_FRAME_END_TEXT, HALVIC_FRAME_END_LENGTH) == 0;
}

std::optional<milliseconds> TimeoutOf(std::int32_t timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  if (timeout_ms == 0) return kDefaultTimeout;
  return milliseconds(timeout_ms);
}

}  // namespace

Stream::Stream(std::string uri, std::int32_t timeout_ms)
    : uri_(std::move(uri)), timeout_(TimeoutOf(timeout_ms)) {}

Stream::~Stream() {
  DropClient();
}

std::unique_ptr<Stream> Stream::Open(const char* uri, std::int32_t timeout_ms,
                                     std::int32_t* result) {
  if (uri == nullptr) {
    *result = ERR_INVALID_URI;
    return nullptr;
  }
  std::unique_ptr<Stream> stream(new Stream(uri, timeout_ms));
  // The library's query and open each wait a fixed second for their reply. To honour a longer
  // time-out, one that went unanswered is asked again while the time-out lasts: on the same
  // connection while it stands, on a fresh client where it broke. A shorter time-out cannot cut
  // the library's own wait.
  const auto begun = std::chrono::steady_clock::now();
  const auto until =
      stream->timeout_ ? begun + *stream->timeout_ : std::chrono::steady_clock::time_point::max();
  *result = stream->Connect(&stream->detail_, until);
  while (*result == ERR_TIMEOUT && std::chrono::steady_clock::now() < until) {
    *result = stream->Connect(&stream->detail_, until);
    // A try again that cannot connect ends the tries, but the server was reached and did not
    // answer: that stays a time-out.
    if (*result == ERR_CONNECT) {
      *result = ERR_TIMEOUT;
      break;
    }
  }
  if (*result != ERR_OK) return nullptr;
  const DetailFields fields = ReadDetailFields(stream->detail_);
  stream->size_ = fields.size;
  stream->frame_size_ = fields.frame_size;
  // An open stream starts at its first frame.
  stream->placed_ = true;
  stream->fresh_ = true;
  return stream;
}

std::int64_t Stream::Size() const {
  if (!size_ || *size_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return -1;
  }
  return static_cast<std::int64_t>(*size_);
}

Halvic_StreamStats Stream::Stats() const {
  Halvic_StreamStats stats{};
  stats.size = sizeof stats;
  stats.bytes = handed_;
  {
    std::lock_guard guard(lock_);
    stats.frames = frames_;
  }
  stats.batches = batches_;
  stats.seeks = seeks_;
  stats.reconnects = reconnects_;
  stats.stalls = stalls_;
  stats.last_seek_ms = last_seek_ms_;
  return stats;
}

std::int32_t Stream::Connect(std::string* detail, std::chrono::steady_clock::time_point until) {
  Halvic_Stub* client = Halvic_Create();
  if (client == nullptr) return ERR_CONNECT;
  Halvic_SetCallback(client, &Stream::OnFrame, this);
  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  std::array<char, HALVIC_DETAIL_MAX> text{};
  // The query connects; its result is the one that tells a missing file or a full server.
  // Until `until`, a request that went unanswered is asked once more on the same connection while
  // it stands (the library takes a late reply for the request it answers, never for the next).
  // Once only: a server that lost the request answers the next one, which the library then takes
  // for the late reply to the first; the caller goes on with a fresh client. Asking twice per
  // client halves the connections a server that never answers is handed.
  int asked_again = 0;
  const auto again = [&](std::int32_t result) {
    return result == ERR_TIMEOUT && asked_again++ == 0 && Halvic_IsConnected(client) &&
           std::chrono::steady_clock::now() < until;
  };
  std::int32_t code = ERR_TIMEOUT;
  do {
    code = Halvic_QueryStreamInfo(client, uri_.c_str(), &type, text.data());
  } while (again(code));
  while (code == ERR_OK) {
    code = Halvic_ConnectByURI(client, uri_.c_str(), 0, 0);
    if (!again(code)) break;
  }
  if (code != ERR_OK) {
    Halvic_Destroy(client);
    return code;
  }
  if (detail != nullptr) *detail = text.data();
  client_ = client;
  return ERR_OK;
}

void Stream::DropClient() {
  Halvic_Stub* client = std::exchange(client_, nullptr);
  {
    std::lock_guard guard(lock_);
    discarding_ = true;
    room_.notify_all();
  }
  // Not under lock_: the destroy waits for a frame being delivered, which takes it.
  if (client != nullptr) {
    Halvic_Disconnect(client);
    Halvic_Destroy(client);
  }
  std::lock_guard guard(lock_);
  ring_.Clear();
  asked_ = 0;
  discarding_ = false;
  ended_ = false;
  broken_ = false;
  skip_ = 0;
  batch_frames_ = 0;
  batch_bytes_ = 0;
  fruitless_batches_ = 0;
}

std::int32_t Stream::Renew() {
  DropClient();
  ++reconnects_;
  std::int32_t code = ERR_OK;
  for (int refusals = 0; refusals <= kFullRetries; ++refusals) {
    code = Connect(nullptr, std::chrono::steady_clock::time_point::min());
    if (code != ERR_SERVER_FULL) break;
    std::this_thread::sleep_for(kFullRetryPause);
  }
  return code;
}

bool Stream::Drain() {
  std::unique_lock guard(lock_);
  discarding_ = true;
  room_.notify_all();
  const auto limit = std::min(timeout_.value_or(kMostDrain), kMostDrain);
  const auto deadline = Clock::now() + limit;
  while (asked_ > 0 && !broken_) {
    if (Clock::now() >= deadline) break;
    reader_waiting_ = true;
    arrived_.wait_until(guard, std::min(deadline, Clock::now() + kConnectionCheck));
    reader_waiting_ = false;
    if (asked_ > 0 && client_ != nullptr && !Halvic_IsConnected(client_)) broken_ = true;
  }
  // A frame being copied into the ring is finished first; it is then dropped with the rest.
  reader_waiting_ = true;
  arrived_.wait(guard, [this] { return !writing_; });
  reader_waiting_ = false;
  const bool drained = asked_ == 0 && !broken_;
  ring_.Clear();
  return drained;
}

std::int32_t Stream::PlaceAt(std::uint64_t offset) {
  const std::uint64_t frame_size = *frame_size_;
  std::uint64_t frame = offset / frame_size;
  std::uint64_t skip = offset % frame_size;
  // The library returns 1 for a seek reply of 1 and for a time-out alike: frame 1 is reached
  // from frame 0 instead, whose reply is unmistakable.
  if (frame == 1) {
    frame = 0;
    skip += frame_size;
  }
  if (frame > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return ERR_INVALID_PARAM;
  }
  if (placed_) {
    std::lock_guard guard(lock_);
    // Where the stream stands, or ahead within what it holds already: no server needed.
    if (!broken_ && offset >= position_ && offset - position_ <= ring_.size()) {
      ring_.Drop(static_cast<std::size_t>(offset - position_));
      position_ = offset;
      return ERR_OK;
    }
  }
  // Should anything below fail, the stream stays unplaced at the offset: the next read tries
  // to reach it again.
  position_ = offset;
  placed_ = false;
  const auto wanted = static_cast<std::int32_t>(frame);
  const auto begun = Clock::now();

  // On the stream's own connection, once every batch asked for has ended: replies then come in
  // the order of the requests, and the library counts them, so the reply taken is this seek's.
  bool reached = client_ != nullptr && Halvic_IsConnected(client_) && Drain() &&
                 Halvic_SetPos(client_, static_cast<std::uint32_t>(frame)) == wanted;
  std::int32_t code = ERR_OK;
  for (int renewal = 0; !reached && renewal < kRenewals; ++renewal) {
    // A reply that missed the library's wait, or one that named another frame: a fresh
    // connection, where nothing of the old one can arrive, and the seek asked there.
    code = Renew();
    if (code != ERR_OK) {
      if (code == ERR_TIMEOUT || code == ERR_CONNECT) continue;
      return code;
    }
    if (frame == 0) {
      reached = true;
      break;
    }
    std::int32_t reply = ERR_TIMEOUT;
    for (int tries = 0; tries < kSeekTriesOnFresh && reply == ERR_TIMEOUT; ++tries) {
      reply = Halvic_SetPos(client_, static_cast<std::uint32_t>(frame));
    }
    if (reply == wanted) {
      reached = true;
    } else if (reply == ERR_TIMEOUT) {
      // No reply came in time, but the server answers a connection's requests in order: it
      // takes the seek before the batch asked for next, whatever became of the reply.
      reached = Halvic_IsConnected(client_);
    } else {
      // The server says it stands elsewhere: the offset is not one it can reach.
      DropClient();
      return ERR_INVALID_PARAM;
    }
  }
  if (!reached) {
    DropClient();
    return code != ERR_OK ? code : ERR_CONNECT;
  }
  {
    std::lock_guard guard(lock_);
    ring_.Clear();
    asked_ = 0;
    discarding_ = false;
    ended_ = false;
    broken_ = false;
    skip_ = skip;
    arriving_at_ = frame * frame_size;
    batch_frames_ = 0;
    batch_bytes_ = 0;
    fruitless_batches_ = 0;
  }
  position_ = offset;
  placed_ = true;
  fresh_ = true;
  last_seek_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  return ERR_OK;
}

std::int32_t Stream::Seek(std::uint64_t offset) {
  if (!size_ || !frame_size_ || offset > *size_) return ERR_INVALID_PARAM;
  const std::int32_t code = PlaceAt(offset);
  if (code == ERR_OK) ++seeks_;
  return code;
}

void Stream::AskWhileRoom() {
  // Called under lock_. Sent without a wait for any reply, so safe under the lock.
  while (client_ != nullptr && !ended_ && !broken_ && asked_ < kMostBatchesAsked &&
         ring_.size() < ring_.capacity() / 2) {
    ++asked_;
    ++batches_;
    Halvic_AskForNextFrames(client_);
  }
}

bool Stream::StillConnected() {
  // Called under lock_; the library's answer is a flag it keeps, no wait.
  if (!broken_ && (client_ == nullptr || !Halvic_IsConnected(client_))) broken_ = true;
  return !broken_;
}

std::size_t Stream::TakeOut(std::unique_lock<std::mutex>& guard, std::uint8_t* out,
                            std::size_t size) {
  // Copied without the lock: meanwhile the delivery thread writes only into the free part, and
  // nothing else changes the ring but this thread.
  std::size_t taken = 0;
  while (taken < size) {
    const auto filled = ring_.FilledSpan();
    if (filled.empty()) break;
    const std::size_t n = std::min(filled.size(), size - taken);
    guard.unlock();
    CopyBytes(out + taken, filled.data(), n);
    guard.lock();
    ring_.Drop(n);
    taken += n;
  }
  if (writer_waiting_ && ring_.room() >= writer_needs_) room_.notify_one();
  return taken;
}

std::int32_t Stream::Read(void* buffer, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  if (!placed_) {
    const std::int32_t code = PlaceAt(position_);
    if (code != ERR_OK) return code;
  }
  const auto begun = Clock::now();
  std::unique_lock guard(lock_);
  bool waited = false;
  std::int32_t code = ERR_OK;
  for (;;) {
    if (!ring_.empty()) {
      const std::size_t n = TakeOut(guard, static_cast<std::uint8_t*>(buffer), size);
      AskWhileRoom();
      *got = static_cast<std::uint32_t>(n);
      position_ += n;
      handed_ += n;
      fresh_ = false;
      break;
    }
    if (ended_) break;
    // A break is noticed only once the ring is empty: every byte that came before it is read.
    if (broken_ || fruitless_batches_ >= kMostFruitlessBatches) {
      broken_ = true;
      code = ERR_CONNECT;
      break;
    }
    AskWhileRoom();
    const auto now = Clock::now();
    if (timeout_ && now - begun >= *timeout_) {
      code = ERR_TIMEOUT;
      break;
    }
    auto until = now + kConnectionCheck;
    if (timeout_) until = std::min(until, begun + *timeout_);
    waited = true;
    // The waiting reader is woken once a good part of the ring has come, or at a batch end:
    // not for every frame, nor for every read, as a thread's wake-up costs more than copying
    // the bytes once more. The first read after an open or a seek is woken as soon as it can
    // be filled, so the first bytes come as early as they can. A read at least that large has
    // them copied straight into its buffer (once, not through the ring). Fewer bytes are taken
    // at the next look at the connection.
    reader_wants_ = fresh_ ? std::min<std::size_t>(size, kWakeBytes) : kWakeBytes;
    reader_waiting_ = true;
    direct_ = static_cast<std::uint8_t*>(buffer);
    direct_room_ = size >= kWakeBytes ? size : 0;
    const bool woken = arrived_.wait_until(guard, until) == std::cv_status::no_timeout;
    reader_waiting_ = false;
    // A copy into the buffer that has begun ends before the buffer is given back.
    direct_room_ = 0;
    arrived_.wait(guard, [this] { return !direct_copying_; });
    direct_ = nullptr;
    if (const std::size_t direct = std::exchange(direct_filled_, 0); direct > 0) {
      AskWhileRoom();
      *got = static_cast<std::uint32_t>(direct);
      position_ += direct;
      handed_ += direct;
      fresh_ = false;
      break;
    }
    if (!woken && ring_.empty() && !ended_) StillConnected();
  }
  guard.unlock();
  if (waited && Clock::now() - begun > kStall) ++stalls_;
  return code;
}

void Stream::OnFrame(void* user, unsigned char* data, std::uint32_t length) {
  if (data == nullptr) return;
  static_cast<Stream*>(user)->TakeFrame(data, length);
}

void Stream::TakeFrame(const std::uint8_t* data, std::uint32_t length) {
  const bool batch_end = IsBatchEnd(data, length);
  std::unique_lock guard(lock_);
  // Frames and ends outside every batch asked for are nobody's: dropped, never queued. Frames
  // the stream still wants, though, mean the server's batches and the stream's count have
  // parted (an end sent unasked, say): what comes next may not lie where the count puts it,
  // so the connection is broken rather than trusted.
  if (asked_ == 0) {
    if (!batch_end && !discarding_ && !ended_ && !broken_) {
      broken_ = true;
      if (reader_waiting_) arrived_.notify_one();
    }
    return;
  }
  if (batch_end) {
    --asked_;
    if (batch_frames_ == 0 && (!size_ || arriving_at_ >= *size_)) {
      // A batch without a frame is how the server says the stream has ended: believed only
      // at the size the stream information gives, where it gives one.
      ended_ = true;
    } else if (batch_bytes_ == 0) {
      ++fruitless_batches_;
    } else {
      fruitless_batches_ = 0;
    }
    batch_frames_ = 0;
    batch_bytes_ = 0;
    if (reader_waiting_) arrived_.notify_one();
    return;
  }
  ++frames_;
  ++batch_frames_;
  batch_bytes_ += length;
  if (discarding_ || ended_) return;
  arriving_at_ += length;
  const auto skipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip_, length));
  skip_ -= skipped;
  data += skipped;
  length -= skipped;
  // A waiting reader's buffer comes before the ring, once the ring is empty: the reader began
  // to wait when it was, but a frame copied into it meanwhile may have been counted since.
  while (length > 0 && direct_filled_ < direct_room_ && ring_.empty()) {
    const std::size_t n = std::min<std::size_t>(length, direct_room_ - direct_filled_);
    std::uint8_t* into = direct_ + direct_filled_;
    direct_copying_ = true;
    guard.unlock();
    CopyBytes(into, data, n);
    guard.lock();
    direct_copying_ = false;
    direct_filled_ += n;
    data += n;
    length -= static_cast<std::uint32_t>(n);
    // Woken when it has enough, or when it is leaving and waits for this copy.
    if (direct_filled_ >= reader_wants_ || !reader_waiting_) arrived_.notify_all();
    if (discarding_) return;
  }
  while (length > 0) {
    const auto free = ring_.FreeSpan();
    if (free.empty()) {
      // Full: the delivery thread waits here, and the library stops reading from the server.
      // It is woken once a good part of the ring is free, not for every read taken from it.
      writer_needs_ = std::min<std::size_t>(length, ring_.capacity() / 4);
      writer_waiting_ = true;
      room_.wait(guard, [this] { return ring_.room() >= writer_needs_ || discarding_; });
      writer_waiting_ = false;
      if (discarding_) return;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(free.size(), length);
    // Copied without the lock, so the reader can take bytes out meanwhile. A seek waits for
    // the copy to end before it clears the ring.
    writing_ = true;
    guard.unlock();
    CopyBytes(free.data(), data, n);
    guard.lock();
    writing_ = false;
    if (discarding_) {
      arrived_.notify_all();
      return;
    }
    ring_.Commit(n);
    data += n;
    length -= static_cast<std::uint32_t>(n);
    if (reader_waiting_ && ring_.size() >= reader_wants_) arrived_.notify_one();
  }
}

}  // namespace halvic::stream
