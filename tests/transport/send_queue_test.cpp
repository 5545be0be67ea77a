#include "transport/send_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace halvic::test {
namespace {

const std::uint8_t* AsBytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Takes everything queued, piece by piece, as the send thread does.
std::string TakeAll(SendQueue& queue) {
  std::string taken;
  for (SendQueue::Span front = queue.Front(); front.size > 0; front = queue.Front()) {
    taken.append(reinterpret_cast<const char*>(front.data), front.size);
    queue.Consume(front.size);
  }
  return taken;
}

TEST(SendQueue, BytesComeOutInOrderAcrossTheRingsEnd) {
  SendQueue queue;
  bool was_empty = false;
  // 6-byte requests, so that the ring's end falls inside one of them after a few rounds.
  std::size_t offset = 0;
  for (int round = 0; round < 30; ++round) {
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
      std::string request = "Phyde" + std::string(1, static_cast<char>('a' + (offset++ % 26)));
      ASSERT_TRUE(queue.Push(AsBytes(request), 6, &was_empty));
      EXPECT_EQ(was_empty, i == 0);
      expected += request;
    }
    EXPECT_EQ(queue.Bytes(), expected.size());
    ASSERT_EQ(TakeAll(queue), expected) << "round " << round;
    EXPECT_EQ(queue.Bytes(), 0u);
  }
  EXPECT_EQ(queue.PeakBytes(), 6000u);
}

TEST(SendQueue, ARequestThatDoesNotFitIsRefusedWholeAndQueuedBytesStay) {
  SendQueue queue;
  bool was_empty = false;
  const std::string block(4096, 'q');
  std::size_t queued = 0;
  while (queued + block.size() <= SendQueue::kCapacity) {
    ASSERT_TRUE(queue.Push(AsBytes(block), 4096, &was_empty));
    queued += block.size();
  }
  const std::string rest(SendQueue::kCapacity - queued, 'r');
  if (!rest.empty()) {
    ASSERT_TRUE(queue.Push(AsBytes(rest), static_cast<std::uint32_t>(rest.size()), &was_empty));
  }
  EXPECT_EQ(queue.Bytes(), SendQueue::kCapacity);
  EXPECT_FALSE(queue.Push(AsBytes(block), 1, &was_empty));
  // Room for six bytes again: a seven-byte request still does not fit, a six-byte one does.
  queue.Consume(6);
  EXPECT_FALSE(queue.Push(AsBytes(block), 7, &was_empty));
  EXPECT_TRUE(queue.Push(AsBytes("Phyde\x04"), 6, &was_empty));
  EXPECT_FALSE(was_empty);
  EXPECT_EQ(queue.PeakBytes(), SendQueue::kCapacity);
  const std::string taken = TakeAll(queue);
  EXPECT_EQ(taken.size(), SendQueue::kCapacity);
  EXPECT_EQ(taken.substr(taken.size() - 6), "Phyde\x04");
}

}  // namespace
}  // namespace halvic::test
