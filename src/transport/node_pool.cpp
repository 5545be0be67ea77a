#include "transport/node_pool.h"

namespace halvic {

NodePool::~NodePool() {
  while (head_ != nullptr) {
    BlockQueue::Node* next = head_->next;
    delete head_;
    head_ = next;
  }
}

std::uint32_t NodePool::Take(BlockQueue::NodePtr* into, std::uint32_t most) noexcept {
  std::uint32_t taken = 0;
  std::lock_guard<std::mutex> guard(lock_);
  for (; taken < most && head_ != nullptr; ++taken) {
    BlockQueue::Node* node = head_;
    head_ = node->next;
    node->next = nullptr;
    node->block.length = 0;
    into[taken].reset(node);
  }
  count_ -= taken;
  return taken;
}

void NodePool::Give(BlockQueue::NodePtr* from, std::uint32_t count) noexcept {
  std::uint32_t i = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (; i < count && count_ < kMostKept; ++i) {
      BlockQueue::Node* node = from[i].release();
      if (node == nullptr) continue;
      node->next = head_;
      head_ = node;
      ++count_;
    }
  }
  for (; i < count; ++i) from[i].reset();  // beyond what is kept, outside the lock
}

std::uint32_t NodePool::Count() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

}  // namespace halvic
