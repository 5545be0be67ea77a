#include "protocol/receive_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace halvic {
namespace {

constexpr std::uint32_t kChunk = ReceiveChunks::kChunkSize;

// A receive larger than a chunk goes on in further chunks, in order, with nothing lost between
// them: the parts add up to what was asked for, none larger than a chunk, each in its own.
TEST(ReceiveChunks, ALargeReceiveGoesOnIntoFurtherChunks) {
  ReceiveChunks chunks;
  ReceiveSpan spans[8];
  const std::uint32_t wanted = 3 * kChunk + 1000;
  const std::size_t count = chunks.Reserve(wanted, spans, 8);
  ASSERT_EQ(count, 4u);
  std::uint32_t total = 0;
  std::set<ReceiveChunk*> distinct;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_LE(spans[i].size, kChunk);
    EXPECT_TRUE(spans[i].data >= spans[i].chunk->Data() &&
                spans[i].data + spans[i].size <= spans[i].chunk->Data() + kChunk);
    distinct.insert(spans[i].chunk);
    total += spans[i].size;
  }
  EXPECT_EQ(total, wanted);
  EXPECT_EQ(distinct.size(), count);
  // No more parts than asked for, even when the room would need more.
  ReceiveSpan few[2];
  chunks.Filled(spans, count, 0);
  EXPECT_EQ(chunks.Reserve(wanted, few, 2), 2u);
  chunks.Filled(few, 2, 0);
}

// What a receive did not fill goes back: the next receive begins right after the bytes that
// came (on the next cache line), in the same chunk, and a chunk's small rest is skipped.
TEST(ReceiveChunks, WhatAReceiveDidNotFillIsReused) {
  ReceiveChunks chunks;
  ReceiveSpan first[8];
  ASSERT_EQ(chunks.Reserve(16384, first, 8), 1u);
  std::uint8_t* const start = first[0].data;
  chunks.Filled(first, 1, 100);
  ReceiveSpan second[8];
  ASSERT_EQ(chunks.Reserve(16384, second, 8), 1u);
  EXPECT_EQ(second[0].chunk, first[0].chunk);
  EXPECT_EQ(second[0].data, start + 128);
  chunks.Filled(second, 1, 16384);

  // Fill the chunk up to less than kSmallestRest: the next receive starts a new chunk.
  const std::uint32_t used = 128 + 16384;
  ReceiveSpan rest[8];
  ASSERT_EQ(chunks.Reserve(kChunk - used - 100, rest, 8), 1u);
  chunks.Filled(rest, 1, kChunk - used - 100);
  ReceiveSpan next[8];
  ASSERT_EQ(chunks.Reserve(1000, next, 8), 1u);
  EXPECT_NE(next[0].chunk, first[0].chunk);
  chunks.Filled(next, 1, 1000);
}

// A chunk that somebody still holds is not written again; once let go it is reused.
TEST(ReceiveChunks, AHeldChunkIsNotReusedUntilLetGo) {
  ReceiveChunks chunks;
  ReceiveSpan a[8];
  ASSERT_EQ(chunks.Reserve(kChunk, a, 8), 1u);
  ReceiveChunk* const held = a[0].chunk;
  held->Hold();  // as a record pointing into it does
  chunks.Filled(a, 1, kChunk);
  for (int i = 0; i < 4; ++i) {
    ReceiveSpan b[8];
    ASSERT_EQ(chunks.Reserve(kChunk, b, 8), 1u);
    EXPECT_NE(b[0].chunk, held);
    chunks.Filled(b, 1, kChunk);
  }
  held->Release();
  bool reused = false;
  for (int i = 0; i < 4 && !reused; ++i) {
    ReceiveSpan c[8];
    ASSERT_EQ(chunks.Reserve(kChunk, c, 8), 1u);
    reused = c[0].chunk == held;
    chunks.Filled(c, 1, kChunk);
  }
  EXPECT_TRUE(reused);
}

// Once every kept chunk is held, receives go into the one scratch chunk, which records may
// not point into; a receive never has it twice, so it asks for less instead.
TEST(ReceiveChunks, WithEveryKeptChunkHeldReceivesGoIntoTheScratchChunk) {
  ReceiveChunks chunks;
  std::vector<ReceiveChunk*> held;
  for (std::size_t i = 0; i < ReceiveChunks::kMostKept; ++i) {
    ReceiveSpan span[8];
    ASSERT_EQ(chunks.Reserve(kChunk, span, 8), 1u);
    EXPECT_TRUE(chunks.MayPointInto(span[0].chunk));
    span[0].chunk->Hold();
    held.push_back(span[0].chunk);
    chunks.Filled(span, 1, kChunk);
  }
  ReceiveSpan spans[8];
  ASSERT_EQ(chunks.Reserve(3 * kChunk, spans, 8), 1u);
  EXPECT_EQ(spans[0].size, kChunk);
  EXPECT_FALSE(chunks.MayPointInto(spans[0].chunk));
  EXPECT_EQ(std::count(held.begin(), held.end(), spans[0].chunk), 0);
  ReceiveChunk* const scratch = spans[0].chunk;
  chunks.Filled(spans, 1, kChunk);
  ASSERT_EQ(chunks.Reserve(100, spans, 8), 1u);
  EXPECT_EQ(spans[0].chunk, scratch);
  chunks.Filled(spans, 1, 100);
  // A kept chunk let go is used again once the scratch chunk's rest is filled.
  held[5]->Release();
  ASSERT_EQ(chunks.Reserve(kChunk, spans, 8), 2u);
  EXPECT_EQ(spans[0].chunk, scratch);
  EXPECT_EQ(spans[1].chunk, held[5]);
  EXPECT_TRUE(chunks.MayPointInto(spans[1].chunk));
  chunks.Filled(spans, 2, kChunk);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i != 5) held[i]->Release();
  }
}

// A quiet connection lets go of every chunk nothing points into; those a record still holds
// stay (and are written no more), and the next receive makes a chunk afresh.
TEST(ReceiveChunks, ShrinkKeepsOnlyTheChunksStillHeld) {
  ReceiveChunks chunks;
  ReceiveSpan spans[8];
  const std::size_t count = chunks.Reserve(4 * kChunk, spans, 8);
  ASSERT_EQ(count, 4u);
  ReceiveChunk* held = spans[1].chunk;
  held->Hold();  // a record pointing into it
  chunks.Filled(spans, count, 4 * kChunk);
  EXPECT_EQ(chunks.Count(), 4u);
  chunks.Shrink();
  EXPECT_EQ(chunks.Count(), 1u);
  const std::size_t again = chunks.Reserve(kChunk, spans, 8);
  ASSERT_EQ(again, 1u);
  EXPECT_NE(spans[0].chunk, held);
  EXPECT_EQ(spans[0].size, kChunk);
  chunks.Filled(spans, again, 0);
  EXPECT_EQ(chunks.Count(), 2u);
  held->Release();
  chunks.Shrink();
  EXPECT_EQ(chunks.Count(), 0u);
}

}  // namespace
}  // namespace halvic
