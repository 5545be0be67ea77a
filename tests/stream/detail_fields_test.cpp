// The stream information's size and frame size, read from the text as the server wrote it.
#include "detail_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace halvic::stream {
namespace {

TEST(DetailFields, SizeAndFrameSizeOnlyWhereGivenWhole) {
  const std::string filler(234, 'x');
  const struct {
    std::string text;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> frame_size;
  } cases[] = {
      {"format=MPEG-TS size=3760000 frames=200 frame_size=18800 path=a.ts", 3760000, 18800},
      {"frame_size=1000 size=5", 5, 1000},
      {"size=0 frame_size=16", 0, 16},
      {"format=unknown frames=3 path=a", std::nullopt, std::nullopt},
      {"size=12a frame_size=-4", std::nullopt, std::nullopt},
      {"size= frame_size=0", std::nullopt, std::nullopt},
      {"size=18446744073709551616", std::nullopt, std::nullopt},  // past 64 bits
      {"filesize=7 my_frame_size=8 sizes=9", std::nullopt, std::nullopt},
      {"SIZE=7", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // At the 259-byte cut the last word may have lost digits; one before it has not.
      {"size=100 " + filler + " frame_size=1234", 100, std::nullopt},  // 259 bytes
      {"size=100 " + filler + " frame_size=123", 100, 123},            // 258 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DetailFields fields = ReadDetailFields(c.text);
    EXPECT_EQ(fields.size, c.size);
    EXPECT_EQ(fields.frame_size, c.frame_size);
  }
}

}  // namespace
}  // namespace halvic::stream
