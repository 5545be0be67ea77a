// Segment plans and playlists from key frames given in tables.
#include "tool/gateway/site/playlist_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace halvic::gateway::site {
namespace {

// Key frames at the given seconds (90 kHz), each 1000 bytes further into the file, with their
// tables two packets before them.
FilmIndex IndexOf(const std::vector<double>& times, double end) {
  FilmIndex index;
  index.time_base_den = 90000;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Rounded, not cut off: sums of steps such as 1.2 are slightly off in binary and could
    // otherwise fall one tick short.
    const auto pts = static_cast<std::int64_t>(std::llround(times[i] * 90000));
    // 564 is three packets of 188 bytes and 376 is two, so key frame i has start_pos i * 1000 +
    // 188: 188, 1188, 2188. The first is not 0, which lets the tests see that the first segment
    // nevertheless begins at 0. Time and earliest are equal here; a test that needs sound ahead of
    // the picture changes earliest itself.
    const std::int64_t pos = static_cast<std::int64_t>(i) * 1000 + 564;
    index.key_frames.push_back({pts, pos, pos - 376, times[i], times[i]});
  }
  index.end_time = end;
  return index;
}

std::vector<double> Every(double step, double until, double from = 0) {
  std::vector<double> times;
  // The margin keeps out a last time that adding up left just under until, where it should equal
  // it. Every(1, 3) gives 0, 1, 2.
  for (double t = from; t < until - 1e-9; t += step) times.push_back(t);
  return times;
}

TEST(PlanSegments, BordersFallOnKeyFramesAboutFourToSixSecondsApart) {
  struct Case {
    const char* what;
    std::vector<double> keys;
    double end;
    std::vector<double> durations;
  };
  // The durations fit a border at the first key frame at least 4 s after the last one. With one
  // each 1.2 s that is 4.8, then 9.6, and the 3.4 s left are a segment of their own. With one each
  // second the borders would be 4, 8 and 12, but the last second joins the segment before it. From
  // 1.4 on they are 5.4 and 9.4, leaving 2.6 s.
  const Case cases[] = {
      {"a key frame each second", Every(1, 13), 13, {4, 4, 5}},  // the 1 s tail joins
      {"each 1.2 s", Every(1.2, 13), 13, {4.8, 4.8, 3.4}},
      {"each 2.5 s", Every(2.5, 20), 20, {5, 5, 5, 5}},
      {"sparse: each 10 s", Every(10, 30), 30, {10, 10, 10}},
      {"one key frame", {0}, 7, {7}},
      {"starting late", Every(1, 12, 1.4), 12, {4, 4, 2.6}},
      {"a short film", Every(1, 3), 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FilmIndex index = IndexOf(c.keys, c.end);
    // The second argument is the file's size, up to which the last segment's bytes must run.
    const auto segments = PlanSegments(index, 1'000'000);
    ASSERT_EQ(segments.size(), c.durations.size());
    double total = 0;
    for (std::size_t n = 0; n < segments.size(); ++n) {
      EXPECT_NEAR(segments[n].duration, c.durations[n], 1e-6) << n;
      const KeyFrame& key = index.key_frames[segments[n].key_frame];
      EXPECT_EQ(segments[n].start_pts, key.pts);
      // Byte ranges: the first from 0, each next from its key frame's packet, no gap, no overlap.
      EXPECT_EQ(segments[n].offset, n == 0 ? 0 : key.start_pos);
      if (n + 1 < segments.size()) {
        EXPECT_EQ(segments[n].offset + segments[n].length, segments[n + 1].offset);
        EXPECT_EQ(segments[n].end_pts, segments[n + 1].start_pts);
      } else {
        // The last segment has no next one to end at, so it must reach the end of the file
        // exactly.
        EXPECT_EQ(segments[n].offset + segments[n].length, 1'000'000);
      }
      total += segments[n].duration;
    }
    // Counted from the first key frame and not from 0: for the late start, 4 + 4 + 2.6 is 12 -
    // 1.4.
    EXPECT_NEAR(total, c.end - c.keys.front(), 1e-6);
  }
}

TEST(PlanSegments, ASegmentStartsAtTheEarliestTimeInItsBytes) {
  // Sound muxed ahead of each key frame's picture by 0.3 s, and more inside the second span.
  FilmIndex index = IndexOf(Every(2, 12, 1.4), 13.4);
  for (KeyFrame& key : index.key_frames) key.earliest = key.time - 0.3;
  // Key frame 3 is at 7.4 s, between the borders at 5.4 and 9.4. Its earliest, 4.9, lies before
  // key frame 2's own 5.1, so the segment's start must be the least over all its key frames and
  // not just the first one's.
  index.key_frames[3].earliest = index.key_frames[2].time - 0.5;  // inside the second segment
  const auto segments = PlanSegments(index, 10'000);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_NEAR(segments[0].start, 1.1, 1e-9);
  EXPECT_NEAR(segments[1].start, 4.9, 1e-9);  // its second span's sound is earlier still
  EXPECT_NEAR(segments[2].start, 9.1, 1e-9);
  // Durations run from start to start, 4.9 - 1.1, although the key frames at the borders are 4 s
  // apart.
  EXPECT_NEAR(segments[0].duration, 3.8, 1e-9);
  EXPECT_NEAR(segments[1].duration, 4.2, 1e-9);
  EXPECT_NEAR(segments[2].duration, 13.4 - 9.1, 1e-9);
  // The picture's borders stay on the key frames.
  EXPECT_EQ(segments[1].start_pts, index.key_frames[2].pts);
}

TEST(PlanSegments, NoKeyFramesNoSegments) {
  EXPECT_TRUE(PlanSegments(IndexOf({}, 5), 100).empty());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line ends, and a final newline adds no empty line, so back() is the
  // playlist's last line of text.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WritePlaylist, ByteRangesOfTheFileWithExactLengths) {
  // The borders at 4.8 s and 9.6 s are key frames 4 and 8, whose tables start at 4188 and 8188.
  // Hence the lengths 4188 from 0, 4000 from 4188, and 50000 - 8188 = 41812 for the rest. The
  // target duration is 4.8 rounded up.
  const FilmIndex index = IndexOf(Every(1.2, 13), 13);
  const auto segments = PlanSegments(index, 50'000);
  const auto lines = Lines(WritePlaylist(segments, SegmentForm::kByteRange, "/films/a%20b.ts"));
  const std::vector<std::string> expected = {
      "#EXTM3U",
      "#EXT-X-VERSION:4",
      "#EXT-X-TARGETDURATION:5",
      "#EXT-X-MEDIA-SEQUENCE:0",
      "#EXT-X-PLAYLIST-TYPE:VOD",
      "#EXT-X-INDEPENDENT-SEGMENTS",
      "#EXTINF:4.800000,",
      "#EXT-X-BYTERANGE:4188@0",
      "/films/a%20b.ts",
      "#EXTINF:4.800000,",
      "#EXT-X-BYTERANGE:4000@4188",
      "/films/a%20b.ts",
      "#EXTINF:3.400000,",
      "#EXT-X-BYTERANGE:41812@8188",
      "/films/a%20b.ts",
      "#EXT-X-ENDLIST",
  };
  EXPECT_EQ(lines, expected);
}

TEST(WritePlaylist, TranscodedSegmentsAreNumberedBesideThePlaylist) {
  // 0.48 s is a group of 12 frames at 25 fps, as in ps.mpg.
  const auto segments = PlanSegments(IndexOf(Every(0.48, 13), 13.04), 1000);
  const auto lines = Lines(WritePlaylist(segments, SegmentForm::kTranscoded, "/unused"));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[1], "#EXT-X-VERSION:3");
  std::size_t number = 0;
  double longest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("BYTERANGE"), std::string::npos);
    // rfind from position 0 is a test for the prefix. substr(8) then skips "#EXTINF:", and stod
    // stops at the comma after the number.
    if (lines[i].rfind("#EXTINF:", 0) == 0) {
      longest = std::max(longest, std::stod(lines[i].substr(8)));
      EXPECT_EQ(lines[i + 1], std::to_string(number++) + ".ts");
    }
  }
  EXPECT_EQ(number, segments.size());
  // The target duration must be the longest segment rounded up to whole seconds, since players
  // rely on no segment being longer.
  EXPECT_EQ(lines[2],
            "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int>(std::ceil(longest))));
  EXPECT_EQ(lines.back(), "#EXT-X-ENDLIST");
}

}  // namespace
}  // namespace halvic::gateway::site
