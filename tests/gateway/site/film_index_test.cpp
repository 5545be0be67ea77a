// The index and the way chosen, against ffprobe's view of films made by ffmpeg.
#include "tool/gateway/site/film_index.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gateway/site/site_films.h"
#include "support/process_probe.h"
#include "tool/gateway/site/file_byte_source.h"

namespace halvic::gateway::site {
namespace {

using test::FilmDirectory;

// A film that cannot be opened is recorded as a failure here, but the null source is still
// returned: EXPECT does not end the test, so the caller goes on with null.
std::unique_ptr<ByteSource> Film(const std::string& name) {
  auto source = FileByteSource::Open(FilmDirectory() + "/" + name);
  EXPECT_NE(source, nullptr) << name;
  return source;
}

TEST(FilmIndex, KeyFramesAreFfprobesOwnWithTheirOffsets) {
  for (const char* name : {"ts.ts", "ps.mpg"}) {
    SCOPED_TRACE(name);
    std::string error;
    const auto index = IndexFilm(Film(name), &error);
    ASSERT_NE(index, nullptr) << error;
    std::vector<KeyFrame> expected;
    for (const auto& packet : test::ProbeVideoPackets(FilmDirectory() + "/" + name)) {
      // The 0 only fills the place of start_pos, which ffprobe does not give; it is not compared,
      // and the real start_pos is checked against the file's bytes below.
      if (packet.key) expected.push_back({packet.pts, packet.pos, 0});
    }
    // Guards against a probe that failed and gave an empty list. At 25 fps, 13 s are 325 frames,
    // so a key frame every 30 frames makes 11 in ts.ts.
    ASSERT_GE(expected.size(), 5u);
    ASSERT_EQ(index->key_frames.size(), expected.size());
    const std::string bytes = test::CommandOutput("cat '" + FilmDirectory() + "/" + name + "'");
    const bool ts = std::string(name) == "ts.ts";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const KeyFrame& key = index->key_frames[i];
      EXPECT_EQ(key.pts, expected[i].pts) << i;
      EXPECT_EQ(key.pos, expected[i].pos) << i;
      if (!ts) {
        // A program stream has no PAT to go back to, so the range starts at the key frame's own
        // position.
        EXPECT_EQ(key.start_pos, key.pos) << i;
        continue;
      }
      // A byte range from here holds the tables: it begins with the PAT packet written before
      // the key frame.
      ASSERT_LE(key.start_pos, key.pos) << i;
      // At most eight packets, 1504 bytes, may lie between the tables and the key frame, so a
      // start_pos that went back to some much earlier PAT fails.
      EXPECT_LE(key.pos - key.start_pos, 8 * 188) << i;
      ASSERT_LT(static_cast<std::size_t>(key.start_pos) + 3, bytes.size());
      EXPECT_EQ(bytes[static_cast<std::size_t>(key.start_pos)], 0x47) << i;
      // Bit 0x40 is the payload unit start, and 0x1f is the high part of the PID, which must be 0
      // for the PAT. The mask leaves out the error and priority bits, 0x80 and 0x20. The next byte
      // is the low part of the PID.
      EXPECT_EQ(bytes[static_cast<std::size_t>(key.start_pos) + 1] & 0x5f, 0x40) << i;
      EXPECT_EQ(bytes[static_cast<std::size_t>(key.start_pos) + 2], 0) << i;
    }
    EXPECT_NEAR(index->info.duration, 13.0, 0.1);
    // end_time is a point on the film's own clock, which need not start at 0, so the first key
    // frame's time is taken off before it is compared with the length.
    EXPECT_NEAR(index->end_time - index->key_frames.front().time, 13.0, 0.1);
  }
}

// A muxer that flags no random access point: the key frames are found by parsing the video.
TEST(FilmIndex, MpegTsWithoutRandomAccessFlagsIsParsed) {
  std::string bytes = test::ReadWholeFile(FilmDirectory() + "/ts.ts");
  ASSERT_EQ(bytes.size() % 188, 0u);
  std::size_t cleared = 0;
  // Steps over whole packets from byte 0, which the size check above allows. The bound of six
  // bytes keeps packet[5] inside the string.
  for (std::size_t at = 0; at + 6 <= bytes.size(); at += 188) {
    auto* packet = reinterpret_cast<unsigned char*>(&bytes[at]);
    // packet[5] holds the adaptation field's flags only when the field is there (0x20) and its
    // length is not 0; otherwise the byte is payload and must stay as it is. 0x40 is the random
    // access flag, and 0xbf clears it alone.
    if ((packet[3] & 0x20) != 0 && packet[4] > 0 && (packet[5] & 0x40) != 0) {
      packet[5] &= 0xbf;
      ++cleared;
    }
  }
  // Without this the test could pass on an unchanged copy, comparing the flagged way with itself.
  ASSERT_GT(cleared, 5u);
  test::TempDirectory dir;
  const std::string copy = dir.File("unflagged.ts");
  // The temporary stream closes at the end of the statement, so the copy is fully written before
  // it is opened below.
  std::ofstream(copy, std::ios::binary) << bytes;
  std::string error;
  const auto flagged = IndexFilm(Film("ts.ts"), &error);
  ASSERT_NE(flagged, nullptr) << error;
  const auto parsed = IndexFilm(FileByteSource::Open(copy), &error);
  ASSERT_NE(parsed, nullptr) << error;
  ASSERT_EQ(parsed->key_frames.size(), flagged->key_frames.size());
  // The flagged index is the reference: clearing one bit moves no byte and changes no timestamp,
  // so positions and times must agree exactly, the earliest time in each span included.
  for (std::size_t i = 0; i < parsed->key_frames.size(); ++i) {
    EXPECT_EQ(parsed->key_frames[i].pts, flagged->key_frames[i].pts) << i;
    EXPECT_EQ(parsed->key_frames[i].start_pos, flagged->key_frames[i].start_pos) << i;
    EXPECT_DOUBLE_EQ(parsed->key_frames[i].earliest, flagged->key_frames[i].earliest) << i;
  }
}

TEST(FilmIndex, TheWayFollowsContainerAndCodecs) {
  struct Case {
    const char* name;
    PlayWay way;
    const char* format;
  };
  const Case cases[] = {
      {"ts.ts", PlayWay::kByteRangeHls, "MPEG-TS, H.264 320x180, AAC"},
      {"ps.mpg", PlayWay::kTranscodedHls, "MPEG-PS, MPEG-2 video 320x180, MP2"},
      {"mp4.mp4", PlayWay::kDirect, "MP4, H.264 320x180, AAC"},
      {"sound.mp3", PlayWay::kNone, "mp3, MP3"},
  };
  for (const Case& c : cases) {
    const FilmInfo info = ProbeFilm(Film(c.name));
    EXPECT_EQ(info.way, c.way) << c.name << ": " << info.why;
    EXPECT_EQ(info.format, c.format) << c.name;
    EXPECT_GT(info.size, 0) << c.name;
  }
  // kNone covers both a file that is no container and one without video, so the reason's text has
  // to tell the two apart.
  const FilmInfo junk = ProbeFilm(Film("junk.bin"));
  EXPECT_EQ(junk.way, PlayWay::kNone);
  EXPECT_NE(junk.why.find("not a container"), std::string::npos) << junk.why;
  EXPECT_NE(ProbeFilm(Film("sound.mp3")).why.find("no video"), std::string::npos);
}

// A source that fails part-way: the index must report it, not pass off a short film.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::unique_ptr<ByteSource> inner, std::int64_t fail_at)
      : inner_(std::move(inner)), fail_at_(fail_at) {}
  std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* got) override {
    // The check looks at where a read begins, so a read that crosses fail_at_ still succeeds and
    // the next one fails. With fail_at_ 100 and reads of 64, those at 0 and 64 work and the one at
    // 128 fails.
    if (position_ >= fail_at_) return 4;  // ERR_CONNECT
    const std::int32_t code = inner_->Read(buffer, size, got);
    position_ += *got;
    return code;
  }
  std::int32_t Seek(std::uint64_t offset) override {
    // Failing goes by position and not by count, so a seek back below fail_at_ can read again.
    position_ = static_cast<std::int64_t>(offset);
    return inner_->Seek(offset);
  }
  // The whole film's size is still reported, so the error code of a read is the sign that the film
  // broke off.
  std::int64_t Size() const override { return inner_->Size(); }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::int64_t position_ = 0;
  std::int64_t fail_at_;
};

TEST(FilmIndex, ABrokenReadIsAnErrorNotAShortFilm) {
  auto inner = Film("ts.ts");
  // Taken before inner is moved into the failing source on the next lines.
  const std::int64_t size = inner->Size();
  std::string error;
  const auto index = IndexFilm(std::make_unique<FailingSource>(std::move(inner), size / 2), &error);
  EXPECT_EQ(index, nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace halvic::gateway::site
