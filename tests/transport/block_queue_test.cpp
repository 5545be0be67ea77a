/*
 * Tests the block queue by itself, then together with Wakeup, then Wakeup alone. The
 * single-threaded cases fix the order of blocks, the byte counts, the ownership of nodes and above
 * all what a push returns: whether the queue was empty. The threaded case depends on that result,
 * since its producer signals only when it is true. The last two cases pin down the rules for
 * signals and stops that make such sparing signals enough.
 */
#include "transport/block_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "transport/wakeup.h"

namespace halvic {
namespace {

// Fills the whole block whatever the length, so a test can also compare the bytes past it. Seed 1
// gives 1, 8, 15 and so on, modulo 256; blocks with different seeds differ at every index.
DataBlock MakeBlock(std::uint32_t length, std::uint8_t seed) {
  DataBlock block;
  block.length = length;
  for (std::uint32_t i = 0; i < kBlockSize; ++i) {
    block.data[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return block;
}

bool IsCleared(const DataBlock& block) {
  static const std::uint8_t zeros[kBlockSize] = {};
  return block.length == 0 && std::memcmp(block.data, zeros, kBlockSize) == 0;
}

// An empty queue answers in two ways: PopFront returns a block by value, cleared, while Pop
// returns a null node. A cleared block looks like a queued one of length 0 with zero bytes, so
// IsEmpty or Pop is needed to tell them apart.
TEST(BlockQueue, PopOnEmptyGivesClearedBlock) {
  BlockQueue queue;
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_TRUE(IsCleared(queue.PopFront()));
  EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(BlockQueue, BlocksLeaveInOrderWithLengthsAndBytes) {
  BlockQueue queue;
  // The last block has length 0: it adds nothing to Bytes() but still takes a place, so the queue
  // must not be empty once the first three have left.
  const std::vector<std::uint32_t> lengths = {6, 16, 4096, 0};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_TRUE(queue.PushBack(MakeBlock(lengths[i], static_cast<std::uint8_t>(i + 1))));
  }
  EXPECT_EQ(queue.Bytes(), 6u + 16u + 4096u);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_FALSE(queue.IsEmpty());
    DataBlock expected = MakeBlock(lengths[i], static_cast<std::uint8_t>(i + 1));
    DataBlock got = queue.PopFront();
    EXPECT_EQ(got.length, lengths[i]);
    // The whole block travels, bytes past the length included.
    EXPECT_EQ(std::memcmp(got.data, expected.data, kBlockSize), 0) << "block " << i;
  }
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Bytes(), 0u);
  // The peak stays at 4118 after the queue has drained to 0.
  EXPECT_EQ(queue.PeakBytes(), 6u + 16u + 4096u);
}

// Once emptied, the queue must hold no trace of its old last block, or the next push would be
// attached to a block that is gone. The first refill is a single block, both front and back; the
// second has two, which checks the order again.
TEST(BlockQueue, PushAfterEmptyingIsFrontAndBack) {
  BlockQueue queue;
  queue.PushBack(MakeBlock(3, 1));
  queue.PushBack(MakeBlock(4, 2));
  queue.PopFront();
  queue.PopFront();
  ASSERT_TRUE(queue.IsEmpty());
  queue.PushBack(MakeBlock(5, 3));
  EXPECT_EQ(queue.PopFront().length, 5u);
  EXPECT_TRUE(queue.IsEmpty());
  queue.PushBack(MakeBlock(9, 4));
  queue.PushBack(MakeBlock(10, 5));
  EXPECT_EQ(queue.PopFront().length, 9u);
  EXPECT_EQ(queue.PopFront().length, 10u);
}

// Clear must do no harm on an empty queue, and the queue must be usable after it.
TEST(BlockQueue, ClearDropsEverything) {
  BlockQueue queue;
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  queue.PushBack(MakeBlock(100, 1));
  queue.PushBack(MakeBlock(200, 2));
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_TRUE(IsCleared(queue.PopFront()));
  queue.PushBack(MakeBlock(7, 3));
  EXPECT_EQ(queue.PopFront().length, 7u);
}

TEST(BlockQueue, PushTellsWhetherTheQueueWasEmpty) {
  BlockQueue queue;
  auto node = [](std::uint32_t length) {
    BlockQueue::NodePtr made = BlockQueue::NewNode();
    made->block.length = length;
    return made;
  };
  EXPECT_TRUE(queue.Push(node(1)));
  EXPECT_FALSE(queue.Push(node(2)));
  queue.Pop();
  // Block 2 is still queued after one pop, so this push reports false. Only after two more pops is
  // the queue empty and the result true again.
  EXPECT_FALSE(queue.Push(node(3)));
  queue.Pop();
  queue.Pop();
  EXPECT_TRUE(queue.Push(node(4)));
}

// PushAll gives one answer for the whole run, so a producer needs at most one signal for it. A run
// of no blocks gives false even on an empty queue, as there is nothing to wake a consumer for.
TEST(BlockQueue, PushAllAppendsInOrderAsOnePush) {
  BlockQueue queue;
  auto nodes = [](std::vector<std::uint32_t> lengths) {
    std::vector<BlockQueue::NodePtr> made;
    for (std::uint32_t length : lengths) {
      made.push_back(BlockQueue::NewNode());
      made.back()->block.length = length;
    }
    return made;
  };
  auto first = nodes({1, 2, 3});
  EXPECT_FALSE(queue.PushAll(first.data(), 0));  // nothing to append
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_TRUE(queue.PushAll(first.data(), 3));
  // The queue has taken ownership, leaving the caller's pointers null.
  for (auto& node : first) EXPECT_EQ(node, nullptr);
  auto second = nodes({4, 5});
  EXPECT_FALSE(queue.PushAll(second.data(), 2));
  // 1 + 2 + 3 from the first run and 4 + 5 from the second.
  EXPECT_EQ(queue.Bytes(), 15u);
  EXPECT_EQ(queue.PeakBytes(), 15u);
  for (std::uint32_t expected = 1; expected <= 5; ++expected) {
    BlockQueue::NodePtr node = queue.Pop();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->block.length, expected);
  }
  EXPECT_EQ(queue.Pop(), nullptr);
  auto third = nodes({6});
  EXPECT_TRUE(queue.PushAll(third.data(), 1));
  EXPECT_EQ(queue.Pop()->block.length, 6u);
}

TEST(BlockQueue, PopUpToTakesTheFrontInOrder) {
  BlockQueue queue;
  BlockQueue::NodePtr slots[4];
  EXPECT_EQ(queue.PopUpTo(slots, 4), 0u);
  for (std::uint32_t length = 1; length <= 6; ++length) {
    BlockQueue::NodePtr node = BlockQueue::NewNode();
    node->block.length = length;
    queue.Push(std::move(node));
  }
  EXPECT_EQ(queue.PopUpTo(slots, 0), 0u);
  ASSERT_EQ(queue.PopUpTo(slots, 4), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(slots[i]->block.length, i + 1);
    // A node handed out must be unlinked, or it would still lead to the nodes behind it.
    EXPECT_EQ(slots[i]->next, nullptr);
  }
  EXPECT_EQ(queue.Bytes(), 5u + 6u);
  ASSERT_EQ(queue.PopUpTo(slots, 4), 2u);  // what is left, into the front slots
  EXPECT_EQ(slots[0]->block.length, 5u);
  EXPECT_EQ(slots[1]->block.length, 6u);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Bytes(), 0u);
  // The queue goes on after being emptied this way.
  BlockQueue::NodePtr node = BlockQueue::NewNode();
  node->block.length = 7;
  EXPECT_TRUE(queue.Push(std::move(node)));
  EXPECT_EQ(queue.Pop()->block.length, 7u);
}

// A producer that signals only when its push found the queue empty, against a consumer that
// empties the queue and then waits: every block must be taken, none lost to a missed wake-up.
TEST(BlockQueue, NoWakeUpIsLostBetweenPushAndWait) {
  constexpr std::uint32_t kBlocks = 20000;
  BlockQueue queue;
  Wakeup wake;
  // launch::async gives the consumer a thread of its own; a deferred task would not start until
  // get(), and wait_for would report it as deferred.
  auto consumer = std::async(std::launch::async, [&] {
    std::uint32_t next = 0;
    while (next < kBlocks) {
      // Takes blocks until the queue is empty before waiting. Stopping sooner could hang: the
      // producer does not signal for pushes onto a queue that still holds blocks.
      while (BlockQueue::NodePtr node = queue.Pop()) {
        // The length carries the sequence number, modulo kBlockSize to keep it within a block. Any
        // early return gives a number below kBlocks, which fails the final check.
        if (node->block.length != next % kBlockSize) return next;  // out of order
        ++next;
      }
      // If a push and its signal fall between the last Pop and this Wait, the kept signal makes
      // Wait return at once. After the last block there is no wait, as no further signal would
      // come.
      if (next < kBlocks && !wake.Wait()) return next;
    }
    return next;
  });
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    BlockQueue::NodePtr node = BlockQueue::NewNode();
    node->block.length = i % kBlockSize;
    if (queue.Push(std::move(node))) wake.Signal();
    // Gives the consumer chances to empty the queue during the run, so that the change from empty
    // to filled happens often.
    if (i % 64 == 0) std::this_thread::yield();
  }
  // A lost wake-up leaves the consumer waiting: the stop then frees it and the count tells.
  if (consumer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) wake.Stop();
  EXPECT_EQ(consumer.get(), kBlocks);
}

TEST(Wakeup, StopEndsEveryWaitPresentAndFuture) {
  Wakeup wake;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return wake.Wait(); }));
  }
  // Gives the waiters time to be inside Wait when the stop comes. One that starts late must end
  // too, so the result does not depend on this timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  wake.Stop();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
  // A signal after the stop must not turn the next wait into a successful one.
  wake.Signal();
  EXPECT_FALSE(wake.Wait());  // a wait that comes after the stop ends at once
}

TEST(Wakeup, SignalBeforeWaitIsKeptOnce) {
  Wakeup wake;
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(wake.Wait());
  auto second = std::async(std::launch::async, [&] { return wake.Wait(); });
  // Auto-reset: the two signals above made one wake-up, so this wait stays until stopped.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Needed to end the thread as well: the future of a std::async task blocks in its destructor
  // until the task returns.
  wake.Stop();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(second.get());
}

}  // namespace
}  // namespace halvic
