// Memory that the connection's receives fill and that the records of the messages in it then
// point into: a message that arrived whole in one receive is never copied. Counted: the
// reassembler holds one reference, each record that points into it and each receive in
// progress another; the last to let go frees it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/receive_budget.h"
#include "protocol/wire.h"

namespace halvic {

class ReceiveChunk {
 public:
  // A chunk of `capacity` bytes held once by the caller, its pages already touched; null
  // without the memory.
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

// Where one part of a receive goes: `size` bytes at `data`, in `chunk`, which the receive holds
// until its bytes have been read (ReceiveChunks::Filled).
struct ReceiveSpan {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  ReceiveChunk* chunk = nullptr;
};

// The chunks of one connection's receives, on the thread that receives. All are of one size,
// below what the allocator maps on its own, so they come from and go back to its heaps, and
// their pages are touched once, when made (not by the kernel inside a receive, which would fault
// holding the socket). A receive goes on in the current chunk and, when that is full, on into
// the next: a kept chunk that nothing points into any more, or a new one. A message that a
// chunk's end cuts is joined, like one that a receive's end cuts. Once kMostKept chunks are
// all pointed into, receives go into a scratch chunk that nothing may point into, so the
// chunks a connection holds stay bounded whatever the peer sends (frames between long runs of
// junk, say, each holding a chunk of its own).
class ReceiveChunks {
 public:
  ReceiveChunks() = default;
  ~ReceiveChunks();
  ReceiveChunks(const ReceiveChunks&) = delete;
  ReceiveChunks& operator=(const ReceiveChunks&) = delete;

  // Room for a receive of `wanted` bytes (at least 1) in up to `most` spans, in order; how many
  // spans. Every span but the last holds whole blocks (kReceiveBlockSize). Fewer bytes (or none)
  // without the memory.
  std::size_t Reserve(std::uint32_t wanted, ReceiveSpan* spans, std::size_t most) noexcept;
  // The receive into the `count` spans put `length` bytes into them, in order (0 when it
  // failed): what it did not fill goes back to the current chunk when nothing was reserved after
  // it, and the receive's holds end.
  void Filled(const ReceiveSpan* spans, std::size_t count, std::uint32_t length) noexcept;

  // Lets go of every chunk nothing points into any more: for a connection gone quiet, which
  // then holds only what its records still hold. The next receive makes a chunk afresh.
  void Shrink() noexcept;
  // The chunks kept now, the scratch chunk included.
  std::size_t Count() const noexcept { return count_ + (scratch_ != nullptr ? 1 : 0); }

  // Whether records may point into the bytes of `chunk` (else its messages are copied).
  bool MayPointInto(const ReceiveChunk* chunk) const noexcept { return chunk != scratch_; }

  static constexpr std::uint32_t kChunkSize = ReceiveBudget::kChunkSize;
  // A chunk's rest smaller than this is left unused: the receive goes on in the next one.
  static constexpr std::uint32_t kSmallestRest = kReceiveBlockSize;
  // Chunks that records may point into. With the scratch chunk, all a connection holds.
  static constexpr std::size_t kMostKept = ReceiveBudget::kKeptChunks;

 private:
  // The current chunk for the receive to go on in; null without the memory, or when only the
  // scratch chunk is left and `scratch_reserved` (it is in this receive already).
  ReceiveChunk* NextChunk(bool scratch_reserved) noexcept;

  std::array<ReceiveChunk*, kMostKept> kept_{};  // [0, count_) held
  std::size_t count_ = 0;
  ReceiveChunk* scratch_ = nullptr;  // held; made when first needed
  ReceiveChunk* current_ = nullptr;  // a kept one or the scratch chunk
  std::uint32_t used_ = 0;           // bytes of the current chunk reserved so far
};

}  // namespace halvic
