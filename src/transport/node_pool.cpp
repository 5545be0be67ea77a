#include "transport/node_pool.h"

#include <new>

namespace halvic {

NodePool::NodePool(std::uint32_t most_kept) noexcept {
  try {
    kept_.resize(most_kept);
  } catch (const std::bad_alloc&) {
    kept_.clear();
  }
}

NodePool::~NodePool() {
  for (std::uint32_t i = 0; i < count_; ++i) delete kept_[i];
}

std::uint32_t NodePool::Take(BlockQueue::NodePtr* into, std::uint32_t most) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint32_t taken = 0;
  for (; taken < most && count_ > 0; ++taken) into[taken].reset(kept_[--count_]);
  return taken;
}

void NodePool::Give(BlockQueue::NodePtr* from, std::uint32_t count) noexcept {
  // Emptied here, where the giver has just read them and they are in its cache.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!from[i]) continue;
    from[i]->block.length = 0;
    from[i]->next = nullptr;
  }
  std::uint32_t i = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (; i < count && count_ < kept_.size(); ++i) {
      if (from[i]) kept_[count_++] = from[i].release();
    }
  }
  for (; i < count; ++i) from[i].reset();  // beyond what is kept, outside the lock
}

std::uint32_t NodePool::Count() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

}  // namespace halvic
