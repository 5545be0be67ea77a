// One stream of the server read as a file: the library's client, the bytes read ahead of the
// reader, and the one place that decides how a position is reached (PlaceAt).
//
// The client's delivery thread hands each frame to OnFrame, which copies it into the read-ahead
// ring; when the ring is full it waits there, so the library stops reading the socket and TCP
// holds the server back. Batches are asked for only by the reader's thread, at most two at a
// time; frames outside an asked batch are dropped. Everything the two threads share is under
// lock_; the client handle itself is used on the reader's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvic.h"
#include "halvic_stream.h"
#include "read_ahead.h"

namespace halvic::stream {

class Stream {
 public:
  // What the stream reads ahead of its reader, at most.
  static constexpr std::size_t kReadAheadBytes = std::size_t{2} << 20;

  // Queries and opens; null with the result code on failure.
  static std::unique_ptr<Stream> Open(const char* uri, std::int32_t timeout_ms,
                                      std::int32_t* result);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* got);
  std::int32_t Seek(std::uint64_t offset);
  std::uint64_t Tell() const { return position_; }
  std::int64_t Size() const;
  const char* Detail() const { return detail_.c_str(); }
  Halvic_StreamStats Stats() const;

 private:
  using Clock = std::chrono::steady_clock;

  Stream(std::string uri, std::int32_t timeout_ms);

  static void OnFrame(void* user, unsigned char* data, std::uint32_t length);
  void TakeFrame(const std::uint8_t* data, std::uint32_t length);

  // A new client on a new connection: query, then open. `detail` receives the query's text.
  // Queries and opens on a fresh client; an unanswered request is asked again on its connection
  // until `until`.
  std::int32_t Connect(std::string* detail, std::chrono::steady_clock::time_point until);
  // Ends the client (a frame waiting for room in the ring is dropped) and forgets every batch.
  void DropClient();
  // Drops the client and connects again, a few times while the server is full (the place it
  // is full with may be the one the dropped connection held).
  std::int32_t Renew();
  // Makes the next byte handed out the one at `offset`: the only place a position is reached.
  std::int32_t PlaceAt(std::uint64_t offset);
  // Drops what the batches already asked for bring; true once they have all ended.
  bool Drain();
  // Asks for batches while fewer than two are on their way and the ring has room to spare.
  void AskWhileRoom();
  // Copies up to `size` of the oldest bytes out of the ring; returns how many.
  std::size_t TakeOut(std::unique_lock<std::mutex>& guard, std::uint8_t* out, std::size_t size);
  // Looks at the connection from the reader's thread; records a break.
  bool StillConnected();

  const std::string uri_;
  const std::optional<std::chrono::milliseconds> timeout_;  // none: wait for ever
  std::string detail_;
  std::optional<std::uint64_t> size_;
  std::optional<std::uint64_t> frame_size_;

  Halvic_Stub* client_ = nullptr;  // the reader's thread only
  std::uint64_t position_ = 0;     // of the next byte handed out
  bool placed_ = false;            // the ring and the batches to come start at position_
  bool fresh_ = false;             // placed, and no byte read since

  // Counters of the reader's thread.
  std::uint64_t handed_ = 0;
  std::uint64_t batches_ = 0;
  std::uint64_t seeks_ = 0;
  std::uint64_t reconnects_ = 0;
  std::uint64_t stalls_ = 0;
  double last_seek_ms_ = 0;

  mutable std::mutex lock_;
  std::condition_variable arrived_;  // to the reader: bytes, a batch end
  std::condition_variable room_;     // to the delivery thread: room in the ring, or drop
  // All below under lock_.
  ReadAhead ring_{kReadAheadBytes};
  int asked_ = 0;            // batches asked for whose end has not come
  bool discarding_ = false;  // frames are dropped, batch ends still counted
  bool ended_ = false;       // a batch came without frames: the server's end
  bool broken_ = false;      // the connection broke, or the server makes no progress
  bool reader_waiting_ = false;
  std::size_t reader_wants_ = 1;    // the bytes that wake the waiting reader
  bool writing_ = false;            // the delivery thread copies into the ring, unlocked
  std::uint8_t* direct_ = nullptr;  // the waiting reader's buffer
  std::size_t direct_room_ = 0;     // its size while the reader waits, else 0
  std::size_t direct_filled_ = 0;
  bool direct_copying_ = false;  // the delivery thread copies into it, unlocked
  bool writer_waiting_ = false;
  std::size_t writer_needs_ = 0;   // the room the waiting delivery thread waits for
  std::uint64_t skip_ = 0;         // bytes still to drop before the position
  std::uint64_t arriving_at_ = 0;  // the file offset of the next frame byte to arrive
  std::uint64_t frames_ = 0;
  std::uint64_t batch_frames_ = 0;  // of the batch arriving now
  std::uint64_t batch_bytes_ = 0;
  int fruitless_batches_ = 0;  // batches in a row without a byte that should have had some
};

}  // namespace halvic::stream
