// Transcoded segments of an MPEG-2 MPEG-PS film, read back by ffprobe: H.264 + AAC, each from
// its key frame, and together every source frame once at its own time.
#include "tool/gateway/site/segment_transcoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "gateway/site/site_films.h"
#include "support/process_probe.h"
#include "tool/gateway/site/file_byte_source.h"

namespace halvic::gateway::site {
namespace {

using test::FilmDirectory;

TEST(SegmentTranscoder, SegmentsJoinIntoTheSourceTimeline) {
  const std::string film = FilmDirectory() + "/ps.mpg";
  std::string error;
  const auto index = IndexFilm(FileByteSource::Open(film), &error);
  ASSERT_NE(index, nullptr) << error;
  const auto segments = PlanSegments(*index, FileByteSource::Open(film)->Size());
  ASSERT_GE(segments.size(), 2u);
  test::TempDirectory out;
  std::vector<std::int64_t> joined;
  for (std::size_t n = 0; n < segments.size(); ++n) {
    SCOPED_TRACE(n);
    std::string body;
    ASSERT_TRUE(
        TranscodeSegment(FileByteSource::Open(film), *index, segments[n], {}, &body, &error))
        << error;
    ASSERT_GT(body.size(), 188u);
    EXPECT_EQ(body[0], 0x47);
    const std::string file = out.File(std::to_string(n).append(".ts").c_str());
    std::ofstream(file, std::ios::binary) << body;
    // ffprobe names each stream once more under its program.
    std::set<std::string> codecs;
    std::istringstream names(test::CommandOutput(
        "/usr/bin/ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file + "'"));
    for (std::string name; std::getline(names, name);) {
      if (!name.empty()) codecs.insert(name);
    }
    EXPECT_EQ(codecs, (std::set<std::string>{"aac", "h264"}));
    const auto pts = test::ProbeVideoFramePts(file);
    ASSERT_FALSE(pts.empty());
    // Starts on its key frame, at the source's own time, with an IDR picture.
    EXPECT_EQ(pts.front(), segments[n].start_pts);
    EXPECT_NE(test::CommandOutput("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
                                  "packet=flags -of csv=p=0 -read_intervals %+#1 '" +
                                  file + "'")
                  .find('K'),
              std::string::npos);
    // Its sound begins with its picture (within an encoder frame and a source frame).
    const std::string audio_start = test::CommandOutput(
        "/usr/bin/ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 "
        "-read_intervals %+#1 '" +
        file + "'");
    ASSERT_FALSE(audio_start.empty());
    EXPECT_NEAR(std::stod(audio_start), segments[n].start, 0.08);
    joined.insert(joined.end(), pts.begin(), pts.end());
  }
  auto source = test::ProbeVideoFramePts(film);
  std::sort(source.begin(), source.end());
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, source);
}

TEST(SegmentTranscoder, AnUnreadableFilmFails) {
  const std::string film = FilmDirectory() + "/ps.mpg";
  std::string error;
  const auto index = IndexFilm(FileByteSource::Open(film), &error);
  ASSERT_NE(index, nullptr) << error;
  const auto segments = PlanSegments(*index, 1);
  std::string body;
  EXPECT_FALSE(TranscodeSegment(FileByteSource::Open(FilmDirectory() + "/junk.bin"), *index,
                                segments[0], {}, &body, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace halvic::gateway::site
