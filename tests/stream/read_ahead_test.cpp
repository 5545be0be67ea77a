// The read-ahead ring: bytes out in the order they went in, across its wrap, never more than
// its capacity.
#include "read_ahead.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvic::stream
