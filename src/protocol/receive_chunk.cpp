#include "protocol/receive_chunk.h"

#include <algorithm>
#include <new>

namespace halvic {

ReceiveChunk* ReceiveChunk::Create(std::uint32_t capacity) noexcept {
  void* memory = ::operator new(sizeof(ReceiveChunk) + capacity, std::nothrow);
  return memory != nullptr ? new (memory) ReceiveChunk(capacity) : nullptr;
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

ReceiveChunk* ReceiveChunks::FreeChunk(std::uint32_t wanted) noexcept {
  for (std::size_t i = 0; i < count_;) {
    ReceiveChunk* chunk = kept_[i];
    if (chunk == current_ || !chunk->SoleHolder()) {
      ++i;
    } else if (chunk->Capacity() >= wanted) {
      return chunk;
    } else {
      LetGo(i);  // too small for the receives this connection makes now
    }
  }
  return nullptr;
}

ReceiveSpan ReceiveChunks::Reserve(std::uint32_t wanted) noexcept {
  if (wanted == 0) wanted = 1;
  if (current_ == nullptr || current_->Capacity() - used_ < wanted) {
    ReceiveChunk* next = FreeChunk(wanted);
    if (next == nullptr) {
      next = ReceiveChunk::Create(std::max(kReceivesPerChunk * wanted, kSmallest));
      if (next == nullptr) return {};
      // All kept chunks still in use: the oldest but the current one is let go for the new one.
      if (count_ == kMostKept) LetGo(kept_[0] != current_ ? 0 : 1);
      kept_[count_++] = next;
    }
    current_ = next;
    used_ = 0;
  }
  const ReceiveSpan span{current_->Data() + used_, wanted, current_};
  used_ += wanted;
  current_->Hold();
  return span;
}

void ReceiveChunks::Filled(const ReceiveSpan& span, std::uint32_t length) noexcept {
  if (span.chunk == nullptr) return;
  // The last reservation gives back what the receive did not fill.
  if (span.chunk == current_ && span.data + span.size == current_->Data() + used_) {
    // The next receive begins on a cache line of its own.
    const auto end = static_cast<std::uint32_t>(span.data - current_->Data()) +
                     std::min(length, span.size);
    used_ = std::min((end + 63u) & ~63u, used_);
  }
  span.chunk->Release();
}

}  // namespace halvic
