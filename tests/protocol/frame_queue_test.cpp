#include "protocol/frame_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace halvic {
namespace {

std::shared_ptr<FrameRecord> MakeRecord(std::vector<std::uint8_t> body) {
  return std::make_shared<FrameRecord>(std::move(body));
}

TEST(FrameQueue, EmptyQueueLeavesCallerStateAlone) {
  FrameQueue queue;
  std::vector<std::uint8_t> buffer(FrameRecord::kCapacity, 0xAB);
  std::uint32_t length = 77;
  queue.CopyFront(buffer.data(), &length);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(buffer[0], 0xAB);
  queue.PopFront();
  EXPECT_FALSE(queue.HasFrames());
  EXPECT_EQ(queue.TakeFront(), nullptr);
}

TEST(FrameQueue, RecordsLeaveInOrderAndFlagFollowsContents) {
  constexpr std::array<std::uint8_t, 3> kTypes = {4, 5, 7};
  FrameQueue queue;
  for (std::uint8_t type : kTypes) queue.PushBack(MakeRecord({type, 1, 2}));
  std::vector<std::uint8_t> buffer(FrameRecord::kCapacity);
  for (std::uint8_t type : kTypes) {
    ASSERT_TRUE(queue.HasFrames());
    std::uint32_t length = 0;
    queue.CopyFront(buffer.data(), &length);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(buffer[0], type);
    queue.PopFront();
  }
  EXPECT_FALSE(queue.HasFrames());
}

TEST(FrameQueue, CopyFrontWritesExactlyTheRecordsBytes) {
  FrameQueue queue;
  std::vector<std::uint8_t> body(16);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i + 1);
  queue.PushBack(MakeRecord(body));
  std::vector<std::uint8_t> buffer(FrameRecord::kCapacity, 0xCC);
  std::uint32_t length = 0;
  queue.CopyFront(buffer.data(), &length);
  EXPECT_EQ(length, 16u);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), buffer.begin()));
  EXPECT_EQ(buffer[16], 0xCC);
  EXPECT_TRUE(queue.HasFrames()) << "CopyFront keeps the record queued";
}

TEST(FrameQueue, PopAndClearReleaseRecordsAtOnce) {
  FrameQueue queue;
  auto first = MakeRecord({4});
  auto second = MakeRecord({5});
  std::weak_ptr<FrameRecord> first_watch = first, second_watch = second;
  queue.PushBack(std::move(first));
  queue.PushBack(std::move(second));
  queue.PopFront();
  EXPECT_TRUE(first_watch.expired());
  EXPECT_FALSE(second_watch.expired());
  queue.PushBack(MakeRecord({6}));
  queue.Clear();
  EXPECT_TRUE(second_watch.expired());
  EXPECT_FALSE(queue.HasFrames());
}

TEST(FrameQueue, OrderHoldsWhileTheRingWrapsAndGrows) {
  FrameQueue queue;
  int pushed = 0, taken = 0;
  auto push = [&](int count) {
    for (int i = 0; i < count; ++i, ++pushed) {
      queue.PushBack(MakeRecord({static_cast<std::uint8_t>(pushed)}));
    }
  };
  auto take = [&](int count) {
    for (int i = 0; i < count; ++i, ++taken) {
      FrameHandle record = queue.TakeFront();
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
  take(pushed - taken);
  EXPECT_FALSE(queue.HasFrames());
  EXPECT_EQ(queue.TakeFront(), nullptr);
  push(3);
  queue.Clear();
  EXPECT_EQ(queue.TakeFront(), nullptr);
  push(1);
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
      queue.PushBack(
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
  std::thread last([&] {
    producer.join();
    clearer.join();
    queue.PushBack(MakeRecord({9, 9, 9}));
  });
  // Taken records keep their order, with gaps where Clear took some.
  int taken = 0;
  int previous = -1;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    FrameHandle record = queue.TakeFront();
    if (!record) continue;
    if (record->Length() == 3) {
      ended = true;
      break;
    }
    ASSERT_EQ(record->Length(), 2u);
    const int index = record->Data()[0] | (record->Data()[1] << 8);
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
