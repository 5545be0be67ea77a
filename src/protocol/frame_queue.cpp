#include "protocol/frame_queue.h"

#include <algorithm>
#include <utility>

namespace halvic {

void FrameQueue::PushBack(FrameHandle record) {
  std::lock_guard guard(lock_);
  list_.push_back(std::move(record));
  has_frames_.store(true, std::memory_order_release);
}

void FrameQueue::CopyFront(std::uint8_t* buffer, std::uint32_t* length) const {
  std::lock_guard guard(lock_);
  if (list_.empty()) return;
  const FrameRecord& front = *list_.front();
  *length = front.Length();
  std::copy_n(front.Data(), front.Length(), buffer);
}

void FrameQueue::PopFront() {
  TakeFront();
}

FrameHandle FrameQueue::TakeFront() {
  std::lock_guard guard(lock_);
  if (list_.empty()) return nullptr;
  FrameHandle front = std::move(list_.front());
  list_.pop_front();
  has_frames_.store(!list_.empty(), std::memory_order_release);
  return front;
}

void FrameQueue::Clear() {
  std::deque<FrameHandle> dropped;
  {
    std::lock_guard guard(lock_);
    dropped.swap(list_);
    has_frames_.store(false, std::memory_order_release);
  }
  // The records are freed here, outside the lock.
}

}  // namespace halvic
