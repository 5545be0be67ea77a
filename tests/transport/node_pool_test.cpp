#include "transport/node_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace halvic {
namespace {

std::vector<BlockQueue::NodePtr> MakeNodes(std::uint32_t count) {
  std::vector<BlockQueue::NodePtr> nodes(count);
  for (auto& node : nodes) {
    node = BlockQueue::NewNode();
    node->block.length = 123;
  }
  return nodes;
}

TEST(NodePool, HandsBackTheNodesItWasGivenEmptied) {
  NodePool pool(8);
  BlockQueue::NodePtr slots[4];
  EXPECT_EQ(pool.Take(slots, 4), 0u);
  EXPECT_EQ(slots[0], nullptr);

  auto nodes = MakeNodes(3);
  std::set<const BlockQueue::Node*> given;
  for (auto& node : nodes) given.insert(node.get());
  pool.Give(nodes.data(), 3);
  for (auto& node : nodes) EXPECT_EQ(node, nullptr);  // taken over
  EXPECT_EQ(pool.Count(), 3u);

  // Asking for more than there is gives what there is, into the front slots.
  ASSERT_EQ(pool.Take(slots, 4), 3u);
  EXPECT_EQ(slots[3], nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(slots[i], nullptr);
    EXPECT_EQ(given.count(slots[i].get()), 1u);
    EXPECT_EQ(slots[i]->block.length, 0u);
    EXPECT_EQ(slots[i]->next, nullptr);
  }
  EXPECT_EQ(pool.Count(), 0u);

  // Taken nodes can be given back and taken again, in part.
  pool.Give(slots, 3);
  ASSERT_EQ(pool.Take(slots, 2), 2u);
  EXPECT_EQ(pool.Count(), 1u);
}

TEST(NodePool, KeepsNoMoreThanItsBoundAndSkipsEmptySlots) {
  constexpr std::uint32_t kMostKept = 6;
  NodePool pool(kMostKept);
  auto nodes = MakeNodes(kMostKept + 10);
  nodes[5].reset();
  pool.Give(nodes.data(), static_cast<std::uint32_t>(nodes.size()));
  EXPECT_EQ(pool.Count(), kMostKept);
  for (auto& node : nodes) EXPECT_EQ(node, nullptr);  // kept or freed, none left behind
  std::vector<BlockQueue::NodePtr> taken(kMostKept + 1);
  EXPECT_EQ(pool.Take(taken.data(), static_cast<std::uint32_t>(taken.size())), kMostKept);

  NodePool none(0);  // keeps nothing: every node given is freed
  auto more = MakeNodes(3);
  none.Give(more.data(), 3);
  EXPECT_EQ(none.Count(), 0u);
  for (auto& node : more) EXPECT_EQ(node, nullptr);
}

}  // namespace
}  // namespace halvic
