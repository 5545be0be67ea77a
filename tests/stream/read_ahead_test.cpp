// The read-ahead ring: bytes out in the order they went in, across its wrap, never more than
// its capacity.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace halvic::stream {
namespace {

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string Take(ReadAhead& ring, std::size_t length) {
  std::string out(length, '\0');
  out.resize(ring.Take(reinterpret_cast<std::uint8_t*>(out.data()), length));
  return out;
}

TEST(ReadAhead, KeepsOrderAcrossTheWrapAndHoldsNoMore) {
  ReadAhead ring(8);
  EXPECT_EQ(ring.Put(Bytes("abcdef"), 6), 6u);
  EXPECT_EQ(Take(ring, 4), "abcd");
  // Wraps: "ef" then "ghijkl" of which only six fit.
  EXPECT_EQ(ring.Put(Bytes("ghijklmn"), 8), 6u);
  EXPECT_EQ(ring.size(), 8u);
  EXPECT_EQ(ring.room(), 0u);
  EXPECT_EQ(ring.Put(Bytes("z"), 1), 0u);
  EXPECT_EQ(Take(ring, 3), "efg");
  EXPECT_EQ(ring.Drop(2), 2u);
  EXPECT_EQ(Take(ring, 100), "jkl");
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(Take(ring, 1), "");
  EXPECT_EQ(ring.Drop(5), 0u);
}

TEST(ReadAhead, OneByteAtATimeMatchesTheWhole) {
  ReadAhead ring(7);
  std::string in;
  std::string out;
  for (int i = 0; i < 1000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const std::string one(1, c);
    while (ring.Put(Bytes(one), 1) == 0) out += Take(ring, 3);
    in += c;
  }
  out += Take(ring, ring.size());
  EXPECT_EQ(out, in);
  ring.Put(Bytes("xy"), 2);
  ring.Clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.room(), 7u);
}

TEST(ReadAhead, SpansCoverTheRingInOrder) {
  ReadAhead ring(8);
  auto free = ring.FreeSpan();
  ASSERT_EQ(free.size(), 8u);
  std::memcpy(free.data(), "abcdef", 6);
  ring.Commit(6);
  EXPECT_EQ(Take(ring, 5), "abcde");
  // Free: the two bytes to the ring's end first, then the five before the oldest.
  free = ring.FreeSpan();
  ASSERT_EQ(free.size(), 2u);
  std::memcpy(free.data(), "gh", 2);
  ring.Commit(2);
  free = ring.FreeSpan();
  ASSERT_EQ(free.size(), 5u);
  std::memcpy(free.data(), "ijklm", 5);
  ring.Commit(5);
  EXPECT_EQ(ring.room(), 0u);
  EXPECT_EQ(ring.FreeSpan().size(), 0u);
  auto filled = ring.FilledSpan();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(filled.data()), filled.size()), "fgh");
  ring.Drop(filled.size());
  filled = ring.FilledSpan();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(filled.data()), filled.size()), "ijklm");
}

}  // namespace
}  // namespace halvic::stream
