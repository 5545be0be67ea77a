#include "protocol/byte_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvic {
namespace {

// Every path of the copy (the library's memcpy, the stepwise loop and its tail) gives the same
// bytes and writes nothing around them. Offsets are taken modulo a page from page-aligned
// storage, so each case meets the distance it names.
TEST(ByteCopyTest, CopiesExactlyAtEveryDistanceAndSize) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kMost = 3 * kPage + 77;
  std::vector<std::uint8_t> from_storage(kMost + 2 * kPage);
  std::vector<std::uint8_t> to_storage(kMost + 3 * kPage);
  const auto page_of = [](std::vector<std::uint8_t>& v) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + ((kPage - at % kPage) % kPage);
  };
  std::uint8_t* const from_page = page_of(from_storage);
  std::uint8_t* const to_page = page_of(to_storage);
  for (std::size_t i = 0; i < kMost + kPage; ++i) {
    from_page[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  const std::size_t distances[] = {0, 1, 15, 16, 31, 32, 63, 64, 65, 4000, 4095};
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 2047, 2048, 2049, 4096, 65536 % kMost, kMost};
  const std::size_t source_offsets[] = {0, 17, 4095};
  for (const std::size_t source_offset : source_offsets) {
    for (const std::size_t distance : distances) {
      for (const std::size_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "source offset " << source_offset << ", distance "
                                        << distance << ", size " << size);
        const std::uint8_t* from = from_page + source_offset;
        std::uint8_t* to = to_page + kPage + (source_offset + distance) % kPage;
        std::fill(to_storage.begin(), to_storage.end(), std::uint8_t{0xEE});
        CopyBytes(to, from, size);
        ASSERT_EQ(std::vector<std::uint8_t>(to, to + size),
                  std::vector<std::uint8_t>(from, from + size));
        ASSERT_EQ(to[-1], 0xEE);
        ASSERT_EQ(to[size], 0xEE);
      }
    }
  }
}

// Appending lands the bytes after those already there, whether the room is there (and the
// distance to the source is the slow one or not) or the vector has to grow.
TEST(ByteCopyTest, AppendsExactlyWithAndWithoutRoom) {
  std::vector<std::uint8_t> source(3 * 4096);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const bool room : {true, false}) {
    for (const std::size_t distance : {std::size_t{0}, std::size_t{16}, std::size_t{100}}) {
      SCOPED_TRACE(testing::Message() << "room " << room << ", distance " << distance);
      std::vector<std::uint8_t> to = {9, 8, 7};
      if (room) to.reserve(to.size() + 4096 + 4096);
      // A source that lies `distance` bytes before the end of `to` modulo a page.
      const auto end = reinterpret_cast<std::uintptr_t>(to.data() + to.size());
      const auto base = reinterpret_cast<std::uintptr_t>(source.data());
      const std::size_t offset = (end - distance - base) % 4096;
      const std::uint8_t* from = source.data() + offset;
      constexpr std::size_t kCount = 4096 + 5;
      AppendBytes(to, from, kCount);
      std::vector<std::uint8_t> expected = {9, 8, 7};
      expected.insert(expected.end(), from, from + kCount);
      ASSERT_EQ(to, expected);
    }
  }
}

}  // namespace
}  // namespace halvic
