/*
 * Keeps the entries in a circular vector, the i-th oldest at slot (head_ + i) % ring_.size(). The
 * Locked helpers rely on their caller holding lock_. Under it, pushes and takes keep count_,
 * bytes_ and has_frames_ in step.
 */
#include "protocol/frame_queue.h"

#include <algorithm>
#include <utility>

namespace halvic {

void FrameQueue::PushLocked(FrameHandle record) {
  // Also true for the first push (0 == 0), so the modulo below never divides by zero.
  if (count_ == ring_.size()) {
    // Full: the records move in order into a ring twice the size.
    std::vector<Entry> grown(std::max<std::size_t>(8, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) {
      // With 8 slots and head_ 5, i = 3 moves slot 0 to slot 3.
      grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_.swap(grown);
    head_ = 0;
  }
  // Costed before the move below, which leaves record null and its cost 0.
  bytes_.store(bytes_.load(std::memory_order_relaxed) + CostOf(record));
  Entry& entry = ring_[(head_ + count_) % ring_.size()];
  if (record) {
    entry.body = record->Data();
    entry.length = record->Length();
    entry.type = record->Type();
  }
  entry.record = std::move(record);
  ++count_;
  has_frames_.store(true, std::memory_order_release);
}

std::size_t FrameQueue::TakeUpTo(Entry* into, std::size_t most) {
  std::lock_guard guard(lock_);
  return TakeLocked(into, most);
}

std::size_t FrameQueue::TakeAllUnless(std::uint8_t kept, Entry* into, std::size_t most) {
  std::lock_guard guard(lock_);
  if (count_ > most) return 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (ring_[(head_ + i) % ring_.size()].type == kept) return 0;
  }
  return TakeLocked(into, most);
}

std::size_t FrameQueue::TakeLocked(Entry* into, std::size_t most) {
  std::size_t taken = 0;
  for (; taken < most && count_ > 0; ++taken) {
    into[taken] = std::move(ring_[head_]);
    // Costed from the destination: the ring's slot has given up its handle and would count 0.
    bytes_.store(bytes_.load(std::memory_order_relaxed) - CostOf(into[taken]));
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  has_frames_.store(count_ != 0, std::memory_order_release);
  return taken;
}

void FrameQueue::ShrinkIfEmpty() noexcept {
  // Declared before the guard, so the room is freed after unlocking.
  std::vector<Entry> dropped;
  std::lock_guard guard(lock_);
  if (count_ != 0) return;
  dropped.swap(ring_);
  head_ = 0;
}

void FrameQueue::Clear() {
  std::vector<Entry> dropped;
  {
    std::lock_guard guard(lock_);
    dropped.swap(ring_);
    head_ = 0;
    count_ = 0;
    bytes_.store(0);
    has_frames_.store(false, std::memory_order_release);
  }
  // The records are freed here, outside the lock.
}

}  // namespace halvic
