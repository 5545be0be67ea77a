// The client's reassembler: the byte reader (FrameReader) behind a lock, and the queue of the
// records it finishes. Feed runs on the delivery thread, whose dispatch takes the records;
// Reset comes from a host thread. The lock keeps Reset and Feed from working on the reader at
// once; the queue, locked on its own, lets the dispatch take records while a Reset empties it.
#pragma once

#include <cstdint>
#include <mutex>

#include "protocol/frame_queue.h"
#include "protocol/frame_reader.h"
#include "protocol/frame_record.h"

namespace halvic {

class FrameAssembler {
 public:
  FrameAssembler() = default;
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Reads one received block and queues the records it finishes. Called on the delivery thread.
  void Feed(const std::uint8_t* data, std::uint32_t length) noexcept;

  // Throws away a half-read message, the joined data and every record not yet taken. Safe to
  // call from another thread while Feed runs.
  void Reset() noexcept;

  bool HasFrames() const noexcept { return queue_.HasFrames(); }
  void CopyFront(std::uint8_t* buffer, std::uint32_t* length) const {
    queue_.CopyFront(buffer, length);
  }
  void PopFront() { queue_.PopFront(); }
  FrameHandle TakeFront() { return queue_.TakeFront(); }

  // Hands a record taken with TakeFront back once it has been acted on, for a later message to
  // reuse. Kept only while nobody else holds it.
  void Recycle(FrameHandle record) noexcept;

  static constexpr std::size_t kSpareRecords = FrameReader::kSpareRecords;

 private:
  // Guards the reader. Order: this, then the queue's own lock.
  std::mutex reader_lock_;
  FrameReader reader_;
  FrameQueue queue_;
};

}  // namespace halvic
