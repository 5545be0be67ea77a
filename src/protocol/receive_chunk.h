// Memory that the connection's receives fill and that the records of the messages in it then
// point into: a message that arrived whole in one receive is never copied. Counted: the
// reassembler holds one reference, each record that points into it and each receive in
// progress another; the last to let go frees it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace halvic {

class ReceiveChunk {
 public:
  // A chunk of `capacity` bytes held once by the caller; null without the memory.
  static ReceiveChunk* Create(std::uint32_t capacity) noexcept;

  ReceiveChunk(const ReceiveChunk&) = delete;
  ReceiveChunk& operator=(const ReceiveChunk&) = delete;

  void Hold() noexcept { users_.fetch_add(1, std::memory_order_relaxed); }
  // Frees the chunk when this was the last reference: nothing of it may be touched afterwards.
  void Release() noexcept {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  // Whether the caller's reference is the only one left. Once it is, whatever the other holders
  // did with the bytes happened before, so they may be overwritten.
  bool SoleHolder() const noexcept { return users_.load(std::memory_order_acquire) == 1; }

  std::uint8_t* Data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  std::uint32_t Capacity() const noexcept { return capacity_; }

 private:
  explicit ReceiveChunk(std::uint32_t capacity) noexcept : capacity_(capacity) {}
  ~ReceiveChunk() = default;
  void Destroy() noexcept;

  std::atomic<std::uint32_t> users_{1};
  const std::uint32_t capacity_;
  // The bytes follow, in the same allocation.
};

// Where one receive goes: `size` bytes at `data`, in `chunk`, which the receive holds until its
// bytes have been read (ReceiveChunks::Filled).
struct ReceiveSpan {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  ReceiveChunk* chunk = nullptr;
};

// The chunks of one connection's receives, on the thread that receives. Each receive goes on in
// the current chunk while it has room; then into a kept chunk that nothing points into any more,
// or a new one. A quiet connection's receives are small and so are its chunks.
class ReceiveChunks {
 public:
  ReceiveChunks() = default;
  ~ReceiveChunks();
  ReceiveChunks(const ReceiveChunks&) = delete;
  ReceiveChunks& operator=(const ReceiveChunks&) = delete;

  // Room for a receive of `wanted` bytes (at least 1); no data without the memory for it.
  ReceiveSpan Reserve(std::uint32_t wanted) noexcept;
  // The receive into `span` put `length` bytes at its start (0 when it failed): the rest of the
  // span goes back to the chunk when nothing was reserved after it, and the receive's hold ends.
  void Filled(const ReceiveSpan& span, std::uint32_t length) noexcept;

  // Chunks are this many times the receive that needed a new one, and never below kSmallest.
  static constexpr std::uint32_t kReceivesPerChunk = 2;
  static constexpr std::uint32_t kSmallest = 64u << 10;
  // Chunks kept for reuse; one still in use beyond them is let go, and freed by its last record.
  static constexpr std::size_t kMostKept = 8;

 private:
  ReceiveChunk* FreeChunk(std::uint32_t wanted) noexcept;
  void LetGo(std::size_t index) noexcept;

  std::array<ReceiveChunk*, kMostKept> kept_{};  // [0, count_) held; the current one among them
  std::size_t count_ = 0;
  ReceiveChunk* current_ = nullptr;
  std::uint32_t used_ = 0;  // bytes of the current chunk reserved so far
};

}  // namespace halvic
