/*
 * Producers and the consumer share one byte ring under lock_. Only the oldest byte's index and the
 * byte count are kept, and the tail is worked out from them at each push. The consumer calls
 * Front, reads the span after the lock is released, then calls Consume, which alone moves head_.
 */
#include "transport/send_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace halvic {

SendQueue::SendQueue() noexcept : ring_(new (std::nothrow) std::uint8_t[kCapacity]) {}

bool SendQueue::Push(const std::uint8_t* data, std::uint32_t count, bool* was_empty) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t size = size_.load(std::memory_order_relaxed);
  // size never exceeds kCapacity, so this subtraction cannot wrap, whereas size + count would need
  // a wider look.
  if (!ring_ || count > kCapacity - size) return false;
  // The bytes after the queued ones, wrapping round to the ring's start.
  const std::size_t tail = (head_ + size) % kCapacity;
  // With the tail at 65530 and a count of 10, 6 bytes go to the ring's end and 4 to its start.
  const std::size_t first = std::min<std::size_t>(count, kCapacity - tail);
  std::memcpy(ring_.get() + tail, data, first);
  std::memcpy(ring_.get(), data + first, count - first);
  size_.store(size + count, std::memory_order_relaxed);
  if (size + count > peak_.load(std::memory_order_relaxed)) {
    peak_.store(size + count, std::memory_order_relaxed);
  }
  *was_empty = size == 0;
  return true;
}

SendQueue::Span SendQueue::Front() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t size = size_.load(std::memory_order_relaxed);
  // Bytes that wrapped round come with the next Front, after Consume has brought head_ back to 0.
  const std::size_t piece = std::min(size, kCapacity - head_);
  return {ring_.get() + head_, static_cast<std::uint32_t>(piece)};
}

void SendQueue::Consume(std::uint32_t count) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t size = size_.load(std::memory_order_relaxed);
  const std::size_t taken = std::min<std::size_t>(count, size);
  head_ = (head_ + taken) % kCapacity;
  size_.store(size - taken, std::memory_order_relaxed);
}

}  // namespace halvic
