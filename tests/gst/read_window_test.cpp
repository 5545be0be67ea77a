// The window of recent bytes behind pull-mode reads: any range of what it holds, without a copy
// inside one buffer, and at least the last bytes it is told to keep, never those a read needs.
#include "read_window.h"

#include <gtest/gtest.h>

#include "gst_support.h"

namespace halvic::gst_test {
namespace {

class ReadWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }

  static GstBuffer* Piece(const Bytes& stream, std::size_t from, std::size_t size) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, stream.data() + from, size);
    return buffer;
  }

  static Bytes Contents(GstBuffer* buffer) {
    Bytes bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
  }
};

TEST_F(ReadWindowTest, TakesAnyRangeOfWhatItHolds) {
  const Bytes stream = apps_test::PatternBytes(15000, 2);
  gst::ReadWindow window(1 << 20);
  window.Reset(5000);
  EXPECT_EQ(window.begin(), 5000u);
  EXPECT_EQ(window.end(), 5000u);
  std::vector<GstBuffer*> pieces;  // borrowed: the window owns them
  std::size_t at = 5000;
  for (const std::size_t size : {1000u, 1u, 2999u, 4000u, 2000u}) {
    pieces.push_back(Piece(stream, at, size));
    window.Append(pieces.back(), at);
    at += size;
  }
  EXPECT_EQ(window.begin(), 5000u);
  EXPECT_EQ(window.end(), 15000u);
  EXPECT_EQ(window.held(), 10000u);

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    int shared_piece;  // the piece whose memory it shares, or -1: copied
  };
  const Case cases[] = {
      {5000, 1000, 0}, {5100, 10, 0},     {5999, 2, -1}, {6000, 1, 1},
      {6001, 2999, 2}, {5000, 10000, -1}, {14999, 1, 4}, {7000, 6500, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    GstBuffer* taken = window.Take(c.offset, c.length);
    ASSERT_EQ(gst_buffer_get_size(taken), c.length);
    EXPECT_EQ(GST_BUFFER_OFFSET(taken), c.offset);
    EXPECT_EQ(GST_BUFFER_OFFSET_END(taken), c.offset + c.length);
    const Bytes bytes = Contents(taken);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                           stream.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    GstMapInfo taken_map;
    ASSERT_TRUE(gst_buffer_map(taken, &taken_map, GST_MAP_READ));
    bool shares_any = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      GstMapInfo piece_map;
      ASSERT_TRUE(gst_buffer_map(pieces[i], &piece_map, GST_MAP_READ));
      const bool inside =
          taken_map.data >= piece_map.data && taken_map.data < piece_map.data + piece_map.size;
      gst_buffer_unmap(pieces[i], &piece_map);
      shares_any = shares_any || inside;
      if (c.shared_piece == static_cast<int>(i)) {
        EXPECT_TRUE(inside) << "copied, not shared";
      }
    }
    if (c.shared_piece < 0) {
      EXPECT_FALSE(shares_any) << "a block of pieces must be one copy";
    }
    gst_buffer_unmap(taken, &taken_map);
    gst_buffer_unref(taken);
  }
}

TEST_F(ReadWindowTest, KeepsTheLastBytesButNoneAReadNeeds) {
  const Bytes stream = apps_test::PatternBytes(40000, 3);
  gst::ReadWindow window(3000);
  window.Reset(0);
  for (std::size_t at = 0; at < 10000; at += 1000) {
    window.Append(Piece(stream, at, 1000), at);
    // Whole buffers: at least the last 3000 bytes, less than one buffer more.
    EXPECT_GE(window.held(), std::min<std::size_t>(at + 1000, 3000));
    EXPECT_LT(window.held(), 4000u);
    EXPECT_EQ(window.end() - window.begin(), window.held());
  }
  // A read from 8000 on that reaches far ahead keeps everything from 8000.
  for (std::size_t at = 10000; at < 20000; at += 1000) {
    window.Append(Piece(stream, at, 1000), 8000);
    EXPECT_LE(window.begin(), 8000u);
  }
  GstBuffer* taken = window.Take(8000, 12000);
  const Bytes bytes = Contents(taken);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), stream.begin() + 8000));
  gst_buffer_unref(taken);
  // An empty buffer adds nothing.
  window.Append(gst_buffer_new(), 20000);
  EXPECT_EQ(window.end(), 20000u);

  window.Reset(77);
  EXPECT_EQ(window.begin(), 77u);
  EXPECT_EQ(window.end(), 77u);
  EXPECT_EQ(window.held(), 0u);
}

}  // namespace
}  // namespace halvic::gst_test
