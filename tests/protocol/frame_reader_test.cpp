// The byte reader on its own, on the test's thread: what it hands out and when, and what a
// Reset leaves. The message formats themselves are covered through the client's reassembler.
#include "protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wire_messages.h"

namespace halvic {
namespace {

using test::Bytes;
using test::FileInfo;
using test::Fragment;
using test::HeaderOnly;
using test::Record;

void Feed(FrameReader& reader, const std::string& block) {
  reader.Feed(Bytes(block), static_cast<std::uint32_t>(block.size()));
}

std::string Take(FrameReader& reader) {
  const FrameHandle record = reader.TakeRecord();
  if (!record) return "<none>";
  return {record->Body().begin(), record->Body().end()};
}

TEST(FrameReader, HandsOutRecordsOldestFirstAcrossFeeds) {
  FrameReader reader;
  EXPECT_FALSE(reader.HasRecords());
  EXPECT_EQ(Take(reader), "<none>");
  Feed(reader, HeaderOnly(MSG_OPEN) + Fragment(MSG_FRAMES, 1, 0, "ab"));
  ASSERT_TRUE(reader.HasRecords());
  EXPECT_EQ(Take(reader), Record(MSG_OPEN));
  // A record left untaken stays ahead of those the next block finishes.
  Feed(reader, HeaderOnly(MSG_NO_FILE));
  EXPECT_EQ(Take(reader), Record(MSG_FRAMES, "ab"));
  EXPECT_EQ(Take(reader), Record(MSG_NO_FILE));
  EXPECT_FALSE(reader.HasRecords());
  EXPECT_EQ(Take(reader), "<none>");
  Feed(reader, HeaderOnly(MSG_SERVER_FULL));
  EXPECT_EQ(Take(reader), Record(MSG_SERVER_FULL));
}

TEST(FrameReader, LongHeaderCutAtEveryByteCarriesOver) {
  const std::string message = Fragment(MSG_FRAMES, 1, 0, "xyz") + FileInfo("abc");
  for (std::size_t cut = 1; cut < message.size(); ++cut) {
    FrameReader reader;
    Feed(reader, message.substr(0, cut));
    Feed(reader, message.substr(cut));
    EXPECT_EQ(Take(reader), Record(MSG_FRAMES, "xyz")) << "cut at " << cut;
    EXPECT_EQ(Take(reader), Record(MSG_FILE_INFO, "abc")) << "cut at " << cut;
    EXPECT_EQ(Take(reader), "<none>") << "cut at " << cut;
  }
}

TEST(FrameReader, SilentTypeMakesNoRecordAndDropBlockTypeEndsTheBlock) {
  FrameReader reader;
  Feed(reader, HeaderOnly(MSG_SILENT) + HeaderOnly(MSG_OPEN));
  EXPECT_EQ(Take(reader), Record(MSG_OPEN));
  EXPECT_EQ(Take(reader), "<none>");
  Feed(reader, HeaderOnly(MSG_DROP_BLOCK) + HeaderOnly(MSG_OPEN));
  EXPECT_EQ(Take(reader), "<none>");
  Feed(reader, HeaderOnly(MSG_NO_FILE));
  EXPECT_EQ(Take(reader), Record(MSG_NO_FILE));
}

TEST(FrameReader, ResetDropsUntakenRecordsAndHalfReadHeader) {
  FrameReader reader;
  // A finished record and a long header cut after its fragment count.
  const std::string next = Fragment(MSG_FRAMES, 1, 0, "late");
  Feed(reader, HeaderOnly(MSG_OPEN) + next.substr(0, 7));
  reader.Reset();
  EXPECT_FALSE(reader.HasRecords());
  EXPECT_EQ(Take(reader), "<none>");
  // The rest of the cut message is no longer joined to anything: only a whole one counts.
  Feed(reader, next.substr(7) + Fragment(MSG_FRAMES, 1, 0, "new"));
  EXPECT_EQ(Take(reader), Record(MSG_FRAMES, "new"));
  EXPECT_EQ(Take(reader), "<none>");
}

}  // namespace
}  // namespace halvic
