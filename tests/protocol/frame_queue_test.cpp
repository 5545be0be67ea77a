/*
 * Exercises a FrameQueue through its public calls, first on one thread and then with a producer, a
 * clearer and a consumer running together. Records enter through Push and come back through
 * TakeOne or the batch calls, and the checks compare order, byte count and the HasFrames flag with
 * what went in. Bodies carry their own type or sequence number, so a lost, repeated or reordered
 * record shows up in the value read back.
 */
#include "protocol/frame_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace halvic {
namespace {

std::shared_ptr<FrameRecord> MakeRecord(std::vector<std::uint8_t> body) {
  return std::make_shared<FrameRecord>(FrameBytes(body.begin(), body.end()));
}

void Push(FrameQueue& queue, FrameHandle record) {
  // The exchange yields the record on the first call and null on the next, and that null ends
  // PushEach after one record.
  queue.PushEach([&]() { return std::exchange(record, nullptr); });
}

FrameHandle TakeOne(FrameQueue& queue) {
  FrameQueue::Entry entry;
  return queue.TakeUpTo(&entry, 1) == 1 ? std::move(entry.record) : nullptr;
}

TEST(FrameQueue, EmptyQueueGivesNothing) {
  FrameQueue queue;
  FrameQueue::Entry entries[2];
  EXPECT_EQ(queue.TakeUpTo(entries, 2), 0u);
  EXPECT_EQ(queue.TakeAllUnless(4, entries, 2), 0u);
  EXPECT_EQ(entries[0].record, nullptr);
  EXPECT_EQ(entries[0].body, nullptr);
  EXPECT_FALSE(queue.HasFrames());
  EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(FrameQueue, RecordsLeaveInOrderWithWhatTheyHeldAndFlagFollowsContents) {
  constexpr std::array<std::uint8_t, 3> kTypes = {4, 5, 7};
  FrameQueue queue;
  std::vector<FrameHandle> pushed;
  for (std::uint8_t type : kTypes) {
    pushed.push_back(MakeRecord({type, 1, 2, type}));
    Push(queue, pushed.back());
  }
  // Each record counts for its 4 body bytes plus a fixed kRecordCost, so the total exceeds the 12
  // bytes of payload.
  EXPECT_EQ(queue.Bytes(), 3 * (4 + FrameQueue::kRecordCost));
  FrameQueue::Entry entries[4];
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    ASSERT_TRUE(queue.HasFrames());
    ASSERT_EQ(queue.TakeUpTo(entries, 1), 1u);
    EXPECT_EQ(entries[0].record, pushed[i]);
    EXPECT_EQ(entries[0].type, kTypes[i]);
    EXPECT_EQ(entries[0].length, 4u);
    EXPECT_EQ(entries[0].body, pushed[i]->Data());
  }
  EXPECT_FALSE(queue.HasFrames());
  EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(FrameQueue, TakeAllUnlessTakesEverythingOrNothing) {
  struct Case {
    std::vector<std::uint8_t> types;
    std::size_t most;
    std::size_t taken;
  };
  const Case cases[] = {
      {{5}, 8, 1},        // a reply alone
      {{5, 2, 7}, 8, 3},  // replies only
      {{5, 4}, 8, 0},     // frame data behind a reply
      {{4, 5}, 8, 0},     // ... or before it
      {{5, 5, 5}, 2, 0},  // more than asked for
  };
  for (const Case& c : cases) {
    FrameQueue queue;
    for (std::uint8_t type : c.types) Push(queue, MakeRecord({type}));
    FrameQueue::Entry entries[8];
    EXPECT_EQ(queue.TakeAllUnless(4, entries, c.most), c.taken);
    // Every case pushes at least one record, so a refused take must leave the flag set.
    EXPECT_EQ(queue.HasFrames(), c.taken == 0);
    for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(entries[i].type, c.types[i]);
  }
}

TEST(FrameQueue, TakeAndClearReleaseRecordsAtOnce) {
  FrameQueue queue;
  auto first = MakeRecord({4});
  auto second = MakeRecord({5});
  // Weak pointers watch without owning; once the shared ones are moved into the queue, it alone
  // keeps the records alive.
  std::weak_ptr<FrameRecord> first_watch = first, second_watch = second;
  Push(queue, std::move(first));
  Push(queue, std::move(second));
  // The returned handle is a temporary that dies with this statement, so the first record must be
  // gone by the next line.
  TakeOne(queue);
  EXPECT_TRUE(first_watch.expired());
  EXPECT_FALSE(second_watch.expired());
  Push(queue, MakeRecord({6}));
  queue.Clear();
  EXPECT_TRUE(second_watch.expired());
  EXPECT_FALSE(queue.HasFrames());
}

TEST(FrameQueue, OrderHoldsWhileTheRingWrapsAndGrows) {
  FrameQueue queue;
  int pushed = 0, taken = 0;
  auto push = [&](int count) {
    for (int i = 0; i < count; ++i, ++pushed) {
      Push(queue, MakeRecord({static_cast<std::uint8_t>(pushed)}));
    }
  };
  auto take = [&](int count) {
    for (int i = 0; i < count; ++i, ++taken) {
      FrameHandle record = TakeOne(queue);
      ASSERT_NE(record, nullptr) << "record " << taken;
      EXPECT_EQ(record->Data()[0], static_cast<std::uint8_t>(taken));
    }
  };
  // The front moves on, then the ring fills past its end and must grow while wrapped.
  push(6);
  take(5);
  push(7);
  take(3);
  push(30);
  // 43 pushed and 8 taken leaves 35; the count is passed by value, so raising taken inside the
  // loop does not shorten it.
  take(pushed - taken);
  EXPECT_FALSE(queue.HasFrames());
  EXPECT_EQ(TakeOne(queue), nullptr);
  push(3);
  queue.Clear();
  EXPECT_EQ(TakeOne(queue), nullptr);
  push(1);
  // Clear dropped records 43 to 45 without counting them, so taken jumps to 46, the number of the
  // record just pushed.
  taken = pushed - 1;
  take(1);
}

TEST(FrameQueue, ProducerConsumerAndClearAcrossThreads) {
  FrameQueue queue;
  constexpr int kRecords = 20000;
  // Record i carries i in its two bytes; the last one, pushed after every Clear has ended, is
  // three bytes long and must always arrive.
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (int i = 0; i < kRecords; ++i) {
      Push(queue,
           MakeRecord({static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)}));
    }
    produced = true;
  });
  std::thread clearer([&] {
    for (int i = 0; i < 100 && !produced; ++i) {
      queue.Clear();
      std::this_thread::yield();
    }
  });
  // Waiting here for both threads leaves the main thread free to consume meanwhile.
  std::thread last([&] {
    producer.join();
    clearer.join();
    Push(queue, MakeRecord({9, 9, 9}));
  });
  // Taken records keep their order, with gaps where Clear took some.
  int taken = 0;
  int previous = -1;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    FrameHandle record = TakeOne(queue);
    if (!record) continue;
    if (record->Length() == 3) {
      ended = true;
      break;
    }
    ASSERT_EQ(record->Length(), 2u);
    // Low byte first: record 300 holds 44 and 1, and 44 | 256 gives 300.
    const int index = record->Data()[0] | (record->Data()[1] << 8);
    // Strictly greater allows gaps but rejects repeats and reordering; starting from -1 lets
    // record 0 pass.
    ASSERT_GT(index, previous);
    previous = index;
    ++taken;
  }
  last.join();
  EXPECT_TRUE(ended) << "the record pushed last never arrived";
  EXPECT_FALSE(queue.HasFrames());
  EXPECT_LE(taken, kRecords);
}

}  // namespace
}  // namespace halvic
