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
  for (std::uint32_t at = 0; at < capacity; at += 4096) bytes[at] = 0;
  return chunk;
}

void ReceiveChunk::Destroy() noexcept {
  this->~ReceiveChunk();
  ::operator delete(static_cast<void*>(this));
}

ReceiveChunks::~ReceiveChunks() {
  for (std::size_t i = 0; i < count_; ++i) kept_[i]->Release();
}

void ReceiveChunks::LetGo(std::size_t index) noexcept {
  kept_[index]->Release();
  std::copy(kept_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
            kept_.begin() + static_cast<std::ptrdiff_t>(count_),
            kept_.begin() + static_cast<std::ptrdiff_t>(index));
  --count_;
}

ReceiveChunk* ReceiveChunks::NextChunk() noexcept {
  if (current_ != nullptr && current_->Capacity() - used_ >= kSmallestRest) return current_;
  ReceiveChunk* next = nullptr;
  for (std::size_t i = 0; i < count_ && next == nullptr; ++i) {
    if (kept_[i] != current_ && kept_[i]->SoleHolder()) next = kept_[i];
  }
  if (next == nullptr) {
    next = ReceiveChunk::Create(kChunkSize);
    if (next == nullptr) return nullptr;
    // All kept chunks still in use: the oldest but the current one is let go for the new one.
    if (count_ == kMostKept) LetGo(kept_[0] != current_ ? 0 : 1);
    kept_[count_++] = next;
  }
  current_ = next;
  used_ = 0;
  return current_;
}

std::size_t ReceiveChunks::Reserve(std::uint32_t wanted, ReceiveSpan* spans,
                                   std::size_t most) noexcept {
  if (wanted == 0) wanted = 1;
  std::size_t count = 0;
  while (wanted > 0 && count < most) {
    ReceiveChunk* chunk = NextChunk();
    if (chunk == nullptr) break;
    const std::uint32_t size = std::min(wanted, chunk->Capacity() - used_);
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
