#include "protocol/receive_chunk.h"

#include <algorithm>
#include <new>

namespace halvic {

ReceiveChunk* ReceiveChunk::Create(std::uint32_t capacity) noexcept {
  void* memory = ::operator new(sizeof(ReceiveChunk) + capacity, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* chunk = new (memory) ReceiveChunk(capacity);
  // Each page is touched here, by this thread, so that a receive into the chunk never faults.
  auto* bytes = static_cast<volatile std::uint8_t*>(chunk->Data());
  constexpr std::uint32_t kPageSize = 4096;  // the smallest any of our systems uses
  for (std::uint32_t at = 0; at < capacity; at += kPageSize) bytes[at] = 0;
  return chunk;
}

void ReceiveChunk::Destroy() noexcept {
  this->~ReceiveChunk();
  ::operator delete(static_cast<void*>(this));
}

ReceiveChunks::~ReceiveChunks() {
  for (std::size_t i = 0; i < count_; ++i) kept_[i]->Release();
  if (scratch_ != nullptr) scratch_->Release();
}

ReceiveChunk* ReceiveChunks::NextChunk(bool scratch_reserved) noexcept {
  if (current_ != nullptr && current_->Capacity() - used_ >= kSmallestRest) return current_;
  ReceiveChunk* next = nullptr;
  for (std::size_t i = 0; i < count_ && next == nullptr; ++i) {
    if (kept_[i] != current_ && kept_[i]->SoleHolder()) next = kept_[i];
  }
  if (next == nullptr && count_ < kMostKept) {
    next = ReceiveChunk::Create(kChunkSize);
    if (next != nullptr) kept_[count_++] = next;
  }
  if (next == nullptr) {
    // Every kept chunk is pointed into (or there is no memory for another): the receive goes
    // into the scratch chunk, whose messages are copied, so that records never hold more
    // chunks than are kept, whatever the peer sends. Begun afresh, it must not be in this
    // receive already.
    if (scratch_reserved) return nullptr;
    if (scratch_ == nullptr) scratch_ = ReceiveChunk::Create(kChunkSize);
    next = scratch_;
    if (next == nullptr) return nullptr;
  }
  current_ = next;
  used_ = 0;
  return current_;
}

void ReceiveChunks::Shrink() noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (kept_[i]->SoleHolder()) {
      if (kept_[i] == current_) current_ = nullptr;
      kept_[i]->Release();
    } else {
      kept_[kept++] = kept_[i];
    }
  }
  for (std::size_t i = kept; i < count_; ++i) kept_[i] = nullptr;
  count_ = kept;
  if (scratch_ != nullptr && scratch_->SoleHolder()) {
    if (scratch_ == current_) current_ = nullptr;
    scratch_->Release();
    scratch_ = nullptr;
  }
  if (current_ == nullptr) used_ = 0;
}

std::size_t ReceiveChunks::Reserve(std::uint32_t wanted, ReceiveSpan* spans,
                                   std::size_t most) noexcept {
  if (wanted == 0) wanted = 1;
  std::size_t count = 0;
  bool scratch_reserved = false;
  while (wanted > 0 && count < most) {
    ReceiveChunk* chunk = NextChunk(scratch_reserved);
    if (chunk == nullptr) break;
    scratch_reserved = scratch_reserved || chunk == scratch_;
    std::uint32_t size = chunk->Capacity() - used_;
    // A part that another follows ends on a block border of the receive: it holds whole
    // blocks (and a chunk's rest below a block goes unused).
    size = size < wanted ? size / kReceiveBlockSize * kReceiveBlockSize : wanted;
    spans[count++] = {chunk->Data() + used_, size, chunk};
    chunk->Hold();
    used_ += size;
    wanted -= size;
  }
  return count;
}

void ReceiveChunks::Filled(const ReceiveSpan* spans, std::size_t count,
                           std::uint32_t length) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const ReceiveSpan& span = spans[i];
    const std::uint32_t filled = std::min(length, span.size);
    length -= filled;
    // The last reservation gives back what the receive did not fill.
    if (span.chunk == current_ && span.data + span.size == current_->Data() + used_) {
      // The next receive begins on a cache line of its own.
      const auto end = static_cast<std::uint32_t>(span.data - current_->Data()) + filled;
      used_ = std::min((end + 63u) & ~63u, used_);
    }
    span.chunk->Release();
  }
}

}  // namespace halvic
