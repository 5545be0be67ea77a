// Debian's ffprobe and ffmpeg read real films (H.264 and AAC in MPEG-TS and MP4, made by ffmpeg
// here) through the gateway, and seek into them by byte ranges.
#include <gtest/gtest.h>

#include <thread>

#include "gateway/gateway_harness.h"

namespace halvic::gateway_test {
namespace {

using apps_test::TempDir;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";

class GatewayFfmpegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Present(kFfmpeg) || !Present(kFfprobe)) return;
    root_ = new TempDir;
    // Ten seconds, a key frame every second, so a seek has somewhere to land.
    const std::vector<std::string> sources = {
        kFfmpeg,    "-v",        "error", "-y",
        "-f",       "lavfi",     "-i",    "testsrc2=size=320x240:rate=25",
        "-f",       "lavfi",     "-i",    "sine=frequency=440:sample_rate=48000",
        "-t",       "10",        "-c:v",  "libx264",
        "-preset",  "ultrafast", "-g",    "25",
        "-pix_fmt", "yuv420p",   "-c:a",  "aac",
        "-b:a",     "64k"};
    for (const auto& [name, tail] :
         {std::pair<const char*, std::vector<std::string>>{"film.ts", {"-f", "mpegts"}},
          {"film.mp4", {"-movflags", "+faststart"}}}) {
      std::vector<std::string> argv = sources;
      argv.insert(argv.end(), tail.begin(), tail.end());
      argv.push_back((root_->path() / name).string());
      const Finished made =
          RunToEnd(argv, root_->path() / "ffmpeg.out", root_->path() / "ffmpeg.err");
      if (made.status != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << name << ": "
                      << Slurp(root_->path() / "ffmpeg.err");
      }
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (root_ == nullptr) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    // Films are media files: the server's default frame size, as a user would run it.
    auto options = apps_test::TestOptions(root_->path());
    options.frame_size = 65536;
    rig_ = std::make_unique<GatewayRig>(std::move(options));
  }

  std::string Output(const std::vector<std::string>& argv) {
    const Finished finished = RunToEnd(argv, work_.path() / "out", work_.path() / "err");
    EXPECT_EQ(finished.status, 0) << Slurp(work_.path() / "err");
    return Slurp(work_.path() / "out");
  }

  static TempDir* root_;
  TempDir work_;
  std::unique_ptr<GatewayRig> rig_;
};

TempDir* GatewayFfmpegTest::root_ = nullptr;

TEST_F(GatewayFfmpegTest, FfprobeReadsTheStreamsOfBothContainers) {
  for (const char* name : {"film.ts", "film.mp4"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> probe = {kFfprobe,
                                            "-v",
                                            "error",
                                            "-show_entries",
                                            "stream=codec_type,codec_name,width,height",
                                            "-show_entries",
                                            "format=format_name,duration",
                                            "-of",
                                            "default=noprint_wrappers=1"};
    std::vector<std::string> over_http = probe;
    over_http.push_back(rig_->gateway->Url(name));
    const std::string seen = Output(over_http);
    EXPECT_NE(seen.find("codec_name=h264"), std::string::npos) << seen;
    EXPECT_NE(seen.find("codec_name=aac"), std::string::npos) << seen;
    EXPECT_NE(seen.find("width=320"), std::string::npos) << seen;
    std::vector<std::string> local = probe;
    local.push_back((root_->path() / name).string());
    EXPECT_EQ(seen, Output(local)) << "the film reads differently through HTTP";
  }
}

TEST_F(GatewayFfmpegTest, FfmpegSeeksIntoTheMiddleThroughRanges) {
  for (const char* name : {"film.ts", "film.mp4"}) {
    SCOPED_TRACE(name);
    // The frames decoded after the seek, checksummed: the same as from the file itself.
    const std::vector<std::string> seek = {kFfmpeg, "-v", "error", "-ss", "5"};
    const std::vector<std::string> decode = {"-map", "0:v",      "-frames:v", "10",
                                             "-f",   "framemd5", "-"};
    std::vector<std::string> over_http = seek;
    over_http.insert(over_http.end(), {"-i", rig_->gateway->Url(name)});
    over_http.insert(over_http.end(), decode.begin(), decode.end());
    std::vector<std::string> local = seek;
    local.insert(local.end(), {"-i", (root_->path() / name).string()});
    local.insert(local.end(), decode.begin(), decode.end());
    const std::string seen = Output(over_http);
    EXPECT_NE(seen.find("320x240"), std::string::npos) << seen;
    EXPECT_EQ(seen, Output(local));
  }
  // Ranges that start past the first frame of the file carried the seeks.
  // A request is logged once its answer ended, which for a reader that went away is when the
  // gateway notices: look again for a while.
  const auto ranges_inside = [](const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = log.find("(range "); at != std::string::npos;
         at = log.find("(range ", at + 1)) {
      if (std::stoull(log.substr(at + 7)) > 65536) ++count;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string log = rig_->gateway->Log();
  while (ranges_inside(log) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    log = rig_->gateway->Log();
  }
  EXPECT_GE(ranges_inside(log), 2U) << log;
}

}  // namespace
}  // namespace halvic::gateway_test
