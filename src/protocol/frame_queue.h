// Finished records, oldest first. Filled by the reassembler on the delivery thread, emptied
// there by the receive dispatch and, from a host thread, by Clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/frame_record.h"

namespace halvic {

class FrameQueue {
 public:
  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  void PushBack(FrameHandle record);

  // True while at least one record is queued; takes no lock, so it is a hint to the one
  // consumer, which the locked operations below confirm.
  bool HasFrames() const noexcept { return has_frames_.load(std::memory_order_acquire); }

  // Copies the front record's length and its bytes (type byte first) into `buffer`, which
  // holds at least FrameRecord::kCapacity bytes; the record stays queued. On an empty queue
  // nothing is written. Bytes of `buffer` past the length are left as they were.
  void CopyFront(std::uint8_t* buffer, std::uint32_t* length) const;

  // Removes the front record; nothing on an empty queue.
  void PopFront();

  // Removes the front record and hands it over: the copy-free way to take records. Null on an
  // empty queue.
  FrameHandle TakeFront();

  void Clear();

 private:
  // A ring that only grows: once a stream runs, queuing a record allocates nothing.
  mutable std::mutex lock_;
  std::atomic<bool> has_frames_{false};
  std::vector<FrameHandle> ring_;
  std::size_t head_ = 0;   // the front record's slot
  std::size_t count_ = 0;  // records queued
};

}  // namespace halvic
