// Blocks of bytes between the socket and the client, first in first out. One producer side
// and one consumer thread per queue; Clear may come from anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace halvic {

inline constexpr std::uint32_t kBlockSize = 4096;

struct DataBlock {
  std::uint32_t length;  // bytes of data in use; those past it carry no meaning
  std::uint8_t data[kBlockSize];
};

class BlockQueue {
 public:
  // One queued block. The data path allocates a node once, fills it in place and moves it
  // through the queue, so no block is cleared or copied on its way.
  struct Node {
    DataBlock block;
    Node* next;
  };
  using NodePtr = std::unique_ptr<Node>;

  // A node whose data bytes are left uninitialised. Null when no memory is left.
  static NodePtr NewNode() noexcept;

  BlockQueue() = default;
  ~BlockQueue() { Clear(); }
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Appends a copy of the whole block. False when no memory is left: nothing is queued then.
  bool PushBack(const DataBlock& block);

  // Appends the node. Returns whether the queue was empty just before, decided under the lock
  // together with the push, so a consumer that took the last block is always woken.
  bool Push(NodePtr node) noexcept;

  // Appends the `count` nodes in order under one lock (the slots are left empty), as Push
  // would one by one.
  bool PushAll(NodePtr* nodes, std::uint32_t count) noexcept;

  // Removes the front block and returns a copy; a cleared block (length 0, all data bytes 0)
  // when the queue is empty.
  DataBlock PopFront();

  // Removes the front node and hands it over; null when the queue is empty.
  NodePtr Pop() noexcept;

  // Removes up to `most` nodes from the front, under one lock, into the empty slots at the
  // front of `into`; how many.
  std::uint32_t PopUpTo(NodePtr* into, std::uint32_t most) noexcept;

  void Clear() noexcept;

  // Whether the queue is empty, without the lock: a hint, which Pop confirms.
  bool IsEmpty() const noexcept { return head_.load(std::memory_order_acquire) == nullptr; }

  // Data bytes queued now, and the most ever queued at once; read without the lock.
  std::size_t Bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  std::size_t PeakBytes() const noexcept { return peak_bytes_.load(std::memory_order_relaxed); }

 private:
  std::mutex lock_;
  std::atomic<Node*> head_{nullptr};
  Node* tail_ = nullptr;  // meaningful only while head_ is set
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> peak_bytes_{0};
};

}  // namespace halvic
