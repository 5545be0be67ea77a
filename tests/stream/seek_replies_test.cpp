// Byte-exact reads across seeks, however the server's seek replies come: on time, late, lost,
// cut in two, or naming another frame. Every offset of the table is read from exactly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "stream/fake_vod_server.h"
#include "stream/stream_support.h"

namespace halvic::test {
namespace {

using SeekReplies = FakeVodServer::SeekReplies;

constexpr std::size_t kFrame = 1000;
// Ten and a half frames: the last one is short.
const std::string& Content() {
  static const std::string content = PatternContent(10 * kFrame + kFrame / 2, 7);
  return content;
}

struct Mode {
  const char* name;
  SeekReplies replies;
  // How ctest and gtest name the case.
  friend void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }
};

class SeekReplyTest : public ::testing::TestWithParam<Mode> {};

TEST_P(SeekReplyTest, EveryOffsetReadsExactlyFromThere) {
  FakeVodServer server({Content(), kFrame, 4, GetParam().replies, {}});
  ASSERT_TRUE(server.ok());
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  const std::uint64_t size = Content().size();
  ASSERT_EQ(Halvic_StreamSize(stream.get()), static_cast<std::int64_t>(size));

  // Two batches on their way when the first seek comes.
  ReadOutcome head = ReadToEnd(stream.get(), 700, 2500);
  ASSERT_EQ(head.code, ERR_OK);
  ASSERT_TRUE(SameBytes(head.bytes, Content().substr(0, 2500)));

  struct Case {
    std::uint64_t offset;
    std::size_t read;  // bytes read from there (to the end when more are left)
  };
  const Case cases[] = {
      {0, 1500},
      {1, 10},
      {kFrame / 2, 3000},
      {kFrame - 1, 2},
      {kFrame, 1500},
      {kFrame + 1, 999},
      {kFrame * 3 / 2, 10},
      {2 * kFrame, 4000},
      {4 * kFrame, 100000},
      {7777, 500},
      {10 * kFrame, 9000},
      {size - 1, 10},
      {size, 10},
      {2 * kFrame, 10},
      {kFrame, 1},
      {0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    ASSERT_EQ(Halvic_StreamSeek(stream.get(), c.offset), ERR_OK);
    EXPECT_EQ(Halvic_StreamTell(stream.get()), c.offset);
    const ReadOutcome read = ReadToEnd(stream.get(), 4096, c.read);
    EXPECT_EQ(read.code, ERR_OK);
    const std::string expected = Content().substr(static_cast<std::size_t>(c.offset), c.read);
    EXPECT_TRUE(SameBytes(read.bytes, expected));
    EXPECT_EQ(Halvic_StreamTell(stream.get()), c.offset + expected.size());
    if (c.offset + c.read >= size) {
      // At the end: a read gives nothing, and says so with ERR_OK.
      std::uint32_t got = 1;
      char byte = 0;
      EXPECT_EQ(Halvic_StreamRead(stream.get(), &byte, 1, &got), ERR_OK);
      EXPECT_EQ(got, 0u);
    }
  }
  // Past the end is refused, and the stream still reads where it stood.
  EXPECT_EQ(Halvic_StreamSeek(stream.get(), size + 1), ERR_INVALID_PARAM);
  EXPECT_EQ(Halvic_StreamSeek(stream.get(), UINT64_MAX), ERR_INVALID_PARAM);
  ASSERT_EQ(Halvic_StreamSeek(stream.get(), 4321), ERR_OK);
  EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, Content().substr(4321)));

  const Halvic_StreamStats stats = StatsOf(stream.get());
  EXPECT_GT(stats.seeks, 0u);
  EXPECT_GT(stats.last_seek_ms, 0.0);
  if (GetParam().replies == SeekReplies::kPrompt) {
    // Replies on time: every seek on the stream's own connection, frame 1 included.
    EXPECT_EQ(stats.reconnects, 0u);
    EXPECT_EQ(server.Connections(), 1u);
  } else {
    EXPECT_GT(stats.reconnects, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, SeekReplyTest,
                         ::testing::Values(Mode{"Prompt", SeekReplies::kPrompt},
                                           Mode{"Late", SeekReplies::kLate},
                                           Mode{"Lost", SeekReplies::kLost},
                                           Mode{"Cut", SeekReplies::kCut},
                                           Mode{"WrongOnce", SeekReplies::kWrongOnce},
                                           Mode{"LateOnce", SeekReplies::kLateOnce},
                                           Mode{"ShortOnce", SeekReplies::kShortOnce}),
                         [](const auto& mode) { return std::string(mode.param.name); });

TEST(SeekReplies, ALateReplyIsNeverTakenForTheNextSeek) {
  // The first seek's reply comes late; the second seek, to another frame, must land there.
  FakeVodServer server({Content(), kFrame, 4, SeekReplies::kLateOnce, {}});
  ASSERT_TRUE(server.ok());
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(Halvic_StreamSeek(stream.get(), 5 * kFrame + 3), ERR_OK);
  ASSERT_EQ(Halvic_StreamSeek(stream.get(), 8 * kFrame + 9), ERR_OK);
  EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, Content().substr(8 * kFrame + 9)));
}

TEST(SeekReplies, AStreamWithoutSizeOrFrameSizeDoesNotSeek) {
  const struct {
    const char* detail;
    std::int64_t size;
  } cases[] = {
      {"format=unknown size=10500 frames=11 path=a", 10500},
      {"format=unknown frames=11 frame_size=1000 path=a", -1},
      {"format=unknown size=10500 frame_size=0 path=a", 10500},
      {"format=unknown size=10x frame_size=1000", -1},
      {"just words", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    FakeVodServer server({Content(), kFrame, 4, SeekReplies::kPrompt, c.detail});
    ASSERT_TRUE(server.ok());
    StreamPtr stream = OpenStream(server.Uri());
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(Halvic_StreamDetail(stream.get()), c.detail);
    EXPECT_EQ(Halvic_StreamSize(stream.get()), c.size);
    EXPECT_EQ(Halvic_StreamSeek(stream.get(), 0), ERR_INVALID_PARAM);
    EXPECT_EQ(Halvic_StreamSeek(stream.get(), 100), ERR_INVALID_PARAM);
    // It still reads from its start.
    EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, Content()));
  }
}

}  // namespace
}  // namespace halvic::test
