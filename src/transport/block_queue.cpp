/*
 * Keeps the blocks in a singly linked list of heap nodes, with the mutex held for each change to
 * the list. Pushes join nodes at the tail and pops take them from the head, both adjusting the
 * byte count; ownership goes from the caller's NodePtr into raw links and back out. The head is
 * atomic so that IsEmpty can look without the lock.
 */
#include "transport/block_queue.h"

#include <cstring>
#include <new>

namespace halvic {

BlockQueue::NodePtr BlockQueue::NewNode() noexcept {
  // Default initialisation leaves the 4096 data bytes as they are: the caller fills them.
  NodePtr node(new (std::nothrow) Node);
  if (node) {
    node->block.length = 0;
    node->next = nullptr;
  }
  return node;
}

bool BlockQueue::PushBack(const DataBlock& block) {
  NodePtr node = NewNode();
  if (!node) return false;
  std::memcpy(&node->block, &block, sizeof block);
  Push(std::move(node));
  return true;
}

bool BlockQueue::Push(NodePtr node) noexcept {
  return PushAll(&node, 1);
}

bool BlockQueue::PushAll(NodePtr* nodes, std::uint32_t count) noexcept {
  if (count == 0) return false;
  // Linked outside the lock; the lock only splices the chain in.
  std::size_t length = 0;
  // Every slot must hold a node, as each is dereferenced here. Its length must already be final: a
  // pop subtracts the length it finds then, so a change while queued would upset the byte count.
  Node* first = nodes[0].release();
  Node* last = first;
  length += first->block.length;
  for (std::uint32_t i = 1; i < count; ++i) {
    last->next = nodes[i].release();
    last = last->next;
    length += last->block.length;
  }
  last->next = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  Node* head = head_.load(std::memory_order_relaxed);
  // Emptiness is judged by head_, since the pops leave tail_ pointing at a node they have handed
  // out. Linking through that stale tail_ would write to a node the queue no longer owns.
  bool was_empty = head == nullptr;
  if (was_empty) {
    head_.store(first, std::memory_order_release);
  } else {
    tail_->next = first;
  }
  tail_ = last;
  std::size_t bytes = bytes_.load(std::memory_order_relaxed) + length;
  bytes_.store(bytes, std::memory_order_relaxed);
  // A plain load and store suffice for the peak, because it is written only here, under the lock.
  if (bytes > peak_bytes_.load(std::memory_order_relaxed)) {
    peak_bytes_.store(bytes, std::memory_order_relaxed);
  }
  return was_empty;
}

DataBlock BlockQueue::PopFront() {
  DataBlock result;
  NodePtr node = Pop();
  if (node) {
    std::memcpy(&result, &node->block, sizeof result);
  } else {
    std::memset(&result, 0, sizeof result);
  }
  return result;
}

BlockQueue::NodePtr BlockQueue::Pop() noexcept {
  if (IsEmpty()) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  Node* front = head_.load(std::memory_order_relaxed);
  if (front == nullptr) return nullptr;  // cleared in between
  head_.store(front->next, std::memory_order_release);
  bytes_.store(bytes_.load(std::memory_order_relaxed) - front->block.length,
               std::memory_order_relaxed);
  front->next = nullptr;
  return NodePtr(front);
}

std::uint32_t BlockQueue::PopUpTo(NodePtr* into, std::uint32_t most) noexcept {
  if (most == 0 || IsEmpty()) return 0;
  std::uint32_t taken = 0;
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Node* front = head_.load(std::memory_order_relaxed);
    for (; taken < most && front != nullptr; ++taken) {
      // With three nodes queued and most at 2, two slots are filled and head_ moves to the third.
      // If a Clear got in first, front is null and nothing is taken.
      into[taken].reset(front);
      length += front->block.length;
      front = front->next;
    }
    head_.store(front, std::memory_order_release);
    bytes_.store(bytes_.load(std::memory_order_relaxed) - length, std::memory_order_relaxed);
  }
  // The nodes are out of the list by now, so their old links can be cut without the lock.
  for (std::uint32_t i = 0; i < taken; ++i) into[i]->next = nullptr;
  return taken;
}

void BlockQueue::Clear() noexcept {
  if (IsEmpty()) return;
  Node* node = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Taking the whole chain and zeroing the count in one locked step lets pushes start a new list
    // at once.
    node = head_.exchange(nullptr, std::memory_order_acq_rel);
    tail_ = nullptr;
    bytes_.store(0, std::memory_order_relaxed);
  }
  // Freed outside the lock: a producer need not wait for thousands of deletes.
  while (node != nullptr) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

}  // namespace halvic
