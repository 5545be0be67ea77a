// Spare block nodes, handed back by the thread that consumed them to the thread that fills
// them. A node then lives for the whole connection instead of being allocated by one thread
// and freed by another for every 4 KiB: that costs the allocator's cross-thread lock and its
// wake-ups, and more than the copy of the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "transport/block_queue.h"

namespace halvic {

class NodePool {
 public:
  // Nodes kept beyond this are freed: a burst (a full received queue) does not stay allocated
  // for the rest of the connection.
  static constexpr std::uint32_t kMostKept = 80;

  NodePool() = default;
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Moves up to `most` spare nodes into the empty slots at the front of `into`; how many. The
  // nodes come emptied (length 0).
  std::uint32_t Take(BlockQueue::NodePtr* into, std::uint32_t most) noexcept;

  // Takes the `count` nodes back (the slots are left empty), freeing those beyond kMostKept.
  void Give(BlockQueue::NodePtr* from, std::uint32_t count) noexcept;

  std::uint32_t Count() const noexcept;

 private:
  // A stack of pointers: the most recently given node, still warm, is taken first, and taking
  // reads no node's memory.
  mutable std::mutex lock_;
  std::array<BlockQueue::Node*, kMostKept> kept_{};
  std::uint32_t count_ = 0;
};

}  // namespace halvic
