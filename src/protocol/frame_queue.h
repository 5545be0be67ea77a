// Finished records, oldest first. Filled by the reassembler on the thread that reads the
// connection, emptied by the receive dispatch on the delivery thread and, from a host thread,
// by Clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/frame_record.h"

namespace halvic {

class FrameQueue {
 public:
  // A queued record with what a dispatch needs of it, read when it was queued: the consumer
  // then need not look into the record (or its first byte), which the producer's thread wrote.
  struct Entry {
    FrameHandle record;
    const std::uint8_t* body = nullptr;  // the record's bytes, type byte first
    std::uint32_t length = 0;
    std::uint8_t type = 0;
  };

  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Appends each record `next` gives until it gives null, under one lock. `next` must not
  // throw.
  template <typename Next>
  void PushEach(Next next);

  // True while at least one record is queued; takes no lock, so it is a hint to the one
  // consumer, which the locked operations below confirm.
  bool HasFrames() const noexcept { return has_frames_.load(std::memory_order_acquire); }

  // The memory the queued records take, without the lock: each counts its length and
  // kRecordCost, so that a flood of short records is bounded as well as one of large frames.
  // Written and read sequentially consistent (written under the lock), so a producer that says
  // it waits for room and then looks, and a consumer that takes and then looks whether anybody
  // waits, never both miss.
  std::size_t Bytes() const noexcept { return bytes_.load(); }
  // A record's own memory: the record, its handle's count, the allocator's headers, its slot.
  static constexpr std::size_t kRecordCost = 128;
  static std::size_t CostOf(const FrameHandle& record) noexcept {
    return record ? record->Length() + kRecordCost : 0;
  }
  static std::size_t CostOf(const Entry& entry) noexcept {
    return entry.record ? entry.length + kRecordCost : 0;
  }

  // Removes up to `most` records from the front, under one lock, into `into`; how many.
  std::size_t TakeUpTo(Entry* into, std::size_t most);
  // Removes every record, under one lock, when they are at most `most` and none is of type
  // `kept` (else none); how many.
  std::size_t TakeAllUnless(std::uint8_t kept, Entry* into, std::size_t most);

  void Clear();
  // Lets go of the ring's room when nothing is queued.
  void ShrinkIfEmpty() noexcept;

 private:
  void PushLocked(FrameHandle record);
  std::size_t TakeLocked(Entry* into, std::size_t most);

  // A ring that only grows: once a stream runs, queuing a record allocates nothing.
  mutable std::mutex lock_;
  std::atomic<bool> has_frames_{false};
  std::atomic<std::size_t> bytes_{0};
  std::vector<Entry> ring_;
  std::size_t head_ = 0;   // the front record's slot
  std::size_t count_ = 0;  // records queued
};

template <typename Next>
void FrameQueue::PushEach(Next next) {
  std::lock_guard guard(lock_);
  while (FrameHandle record = next()) PushLocked(std::move(record));
}

}  // namespace halvic
