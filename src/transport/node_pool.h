// Spare block nodes, handed back by the thread that consumed them to the thread that fills
// them. A node then lives for the whole connection instead of being allocated by one thread
// and freed by another for every 4 KiB: that costs the allocator's cross-thread lock and its
// wake-ups, and more than the copy of the bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "transport/block_queue.h"

namespace halvic {

class NodePool {
 public:
  // Keeps at most `most_kept` nodes; those given beyond are freed. Room for them is made here,
  // once (and none when that fails: every node given is then freed).
  explicit NodePool(std::uint32_t most_kept) noexcept;
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Moves up to `most` spare nodes into the empty slots at the front of `into`; how many. The
  // nodes come emptied (length 0).
  std::uint32_t Take(BlockQueue::NodePtr* into, std::uint32_t most) noexcept;

  // Takes the `count` nodes back (the slots are left empty), freeing those beyond the most
  // kept.
  void Give(BlockQueue::NodePtr* from, std::uint32_t count) noexcept;

  std::uint32_t Count() const noexcept;

 private:
  // A stack of pointers: the most recently given node, still warm, is taken first, and taking
  // reads no node's memory.
  mutable std::mutex lock_;
  std::vector<BlockQueue::Node*> kept_;  // sized once; [0, count_) in use
  std::uint32_t count_ = 0;
};

}  // namespace halvic
