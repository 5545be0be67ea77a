// One finished server message.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "protocol/receive_chunk.h"
#include "protocol/wire.h"

namespace halvic {

class FrameReader;

// Growing it leaves the new bytes as they are, unwritten: a receive may then put a message's
// data straight into it, and joining copies need no zeroing first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// A message's bytes as the reader joins them and a record then holds them.
using FrameBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// The body's first byte is the message type, the message's data follow. A record holds from 1
// to kCapacity bytes: joined data are taken over as they are, short records (acknowledgements,
// the end-of-frames record) live inside the record itself, and a message that came whole in
// one receive is pointed to where it lies in the receive's chunk. The reassembler refills
// records that came back to it, so a stream's records cost no allocation once it runs.
class FrameRecord {
 public:
  static constexpr std::uint32_t kCapacity = kMaxMessageSize;
  static constexpr std::size_t kInlineCapacity = 16;

  explicit FrameRecord(FrameBytes body) noexcept
      : length_(static_cast<std::uint32_t>(body.size())), heap_(std::move(body)) {}

  // `size` is at most kInlineCapacity.
  FrameRecord(const std::uint8_t* data, std::size_t size) noexcept
      : length_(static_cast<std::uint32_t>(size)) {
    std::memcpy(inline_.data(), data, size);
  }

  ~FrameRecord() { DropView(); }
  FrameRecord(const FrameRecord&) = delete;
  FrameRecord& operator=(const FrameRecord&) = delete;

  std::uint32_t Length() const noexcept { return length_; }
  const std::uint8_t* Data() const noexcept {
    if (view_ != nullptr) return view_;
    return heap_.empty() ? inline_.data() : heap_.data();
  }
  std::span<const std::uint8_t> Body() const noexcept { return {Data(), length_}; }
  std::uint8_t Type() const noexcept { return length_ == 0 ? 0 : Data()[0]; }

 private:
  friend class FrameReader;

  FrameRecord() noexcept : length_(0) {}

  // Takes over the joined body and leaves this record's former storage (emptied, its capacity
  // kept) in its place for the next message.
  void Refill(FrameBytes& body) noexcept {
    DropView();
    heap_.swap(body);
    body.clear();
    length_ = static_cast<std::uint32_t>(heap_.size());
  }

  // `size` is at most kInlineCapacity; any heap storage stays for a later Refill.
  void Refill(const std::uint8_t* data, std::size_t size) noexcept {
    DropView();
    heap_.clear();
    std::memcpy(inline_.data(), data, size);
    length_ = static_cast<std::uint32_t>(size);
  }

  // Points to `size` bytes (the type byte first) that lie in `chunk`, holding it; any heap
  // storage stays for a later Refill.
  void View(ReceiveChunk* chunk, const std::uint8_t* body, std::uint32_t size) noexcept {
    DropView();
    heap_.clear();
    chunk->Hold();
    chunk_ = chunk;
    view_ = body;
    length_ = size;
  }

  // Lets go of the chunk it points into, if any: then it holds nothing until refilled.
  void DropView() noexcept {
    if (chunk_ == nullptr) return;
    ReceiveChunk* chunk = chunk_;
    chunk_ = nullptr;
    view_ = nullptr;
    length_ = 0;
    chunk->Release();
  }

  std::uint32_t length_;
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  FrameBytes heap_;
  const std::uint8_t* view_ = nullptr;  // in chunk_, when the record points into one
  ReceiveChunk* chunk_ = nullptr;
};

// Shared, reference-counted (atomically) handle to a record.
using FrameHandle = std::shared_ptr<const FrameRecord>;

}  // namespace halvic
