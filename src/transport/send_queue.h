// The requests waiting for the send thread: a ring of bytes of a fixed capacity, filled by the
// host's threads and emptied in order by the one send thread. A request costs its own bytes and
// nothing more, and the ring never grows: a request that does not fit is refused, which tells
// the transport that its peer has stopped reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace halvic {

class SendQueue {
 public:
  // The most bytes the ring holds.
  static constexpr std::size_t kCapacity = 64u << 10;

  // Bytes the send thread may pass to the socket as they stand.
  struct Span {
    const std::uint8_t* data;
    std::uint32_t size;
  };

  // The ring's memory is taken here, once; without it every push is refused.
  SendQueue() noexcept;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Appends a copy of the bytes, whole or not at all. False when they do not fit in the room
  // left. *was_empty tells whether nothing was queued just before, decided with the push, so
  // that a consumer that took the last bytes is always woken.
  bool Push(const std::uint8_t* data, std::uint32_t count, bool* was_empty) noexcept;

  // The oldest queued bytes that lie in one piece (size 0 when nothing is queued). They stay
  // queued, and no push touches them, until Consume.
  Span Front() noexcept;

  // Drops `count` bytes from the front, once they have been sent.
  void Consume(std::uint32_t count) noexcept;

  // Bytes queued now, and the most ever queued at once.
  std::size_t Bytes() const noexcept { return size_.load(std::memory_order_relaxed); }
  std::size_t PeakBytes() const noexcept { return peak_.load(std::memory_order_relaxed); }

 private:
  std::mutex lock_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;  // where the oldest byte lies
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace halvic
