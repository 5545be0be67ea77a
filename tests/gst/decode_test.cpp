// Real demuxers and decoders on top of the element: the same frames as from the file itself,
// playbin to EOS, and time seeks (which the demuxers turn into byte seeks) landing where asked.
#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gst_support.h"

namespace halvic::gst_test {
namespace {

class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }

  void SetUp() override {
    Film("film.ts");
    Film("film.mp4");
    Film("busy.ts");
    Film("busy.mp4");
    server_ = ServeDirectory(Film("film.ts").parent_path(), 4096);
  }

  // Video frames that reach the fake sink through `source`.
  static int DecodedFrames(const std::string& source, const char* demuxer, Outcome* outcome) {
    Pipeline pipeline = Launch(source + " ! " + demuxer +
                               " name=demux demux. ! h264parse ! avdec_h264 ! fakesink name=sink");
    if (!pipeline) return -1;
    std::atomic<int> frames{0};
    GstPad* pad = gst_element_get_static_pad(ByName(pipeline, "sink"), "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer counter) {
          ++*static_cast<std::atomic<int>*>(counter);
          return GST_PAD_PROBE_OK;
        },
        &frames, nullptr);
    gst_object_unref(pad);
    *outcome = Play(pipeline);
    return frames.load();
  }

  std::unique_ptr<server::Server> server_;
};

// Straight into the demuxer it reads in pull mode; behind a queue in push mode, where it seeks by
// bytes (qtdemux for the index at the end of the file). The queue is queue2: GStreamer 1.22's
// queue in front of qtdemux now and then never answers the allocation query the source makes
// after qtdemux asks for a reconfiguration, and the pipeline stops (filesrc ! queue ! qtdemux
// too: about 1 run in 100 here, 1 in 20 with debug logging on).
TEST_F(DecodeTest, DecodesTheSameFramesAsFromTheFile) {
  struct Case {
    const char* file;
    const char* demuxer;
    const char* between;  // after the element
  };
  const Case cases[] = {
      {"film.ts", "tsdemux", ""},  {"film.ts", "tsdemux", " ! queue2"},
      {"film.mp4", "qtdemux", ""}, {"film.mp4", "qtdemux", " ! queue2"},
      {"busy.ts", "tsdemux", ""},  {"busy.mp4", "qtdemux", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.between + " " + c.demuxer);
    Outcome from_file;
    const int file_frames =
        DecodedFrames("filesrc location=" + Film(c.file).string(), c.demuxer, &from_file);
    Outcome from_server;
    const int served_frames = DecodedFrames(
        "halvicsrc location=" + Uri(server_->Port(), c.file) + c.between, c.demuxer, &from_server);
    EXPECT_TRUE(from_file.eos) << Describe(from_file);
    EXPECT_TRUE(from_server.eos) << Describe(from_server);
    EXPECT_EQ(file_frames, kFilmVideoFrames);
    EXPECT_EQ(served_frames, file_frames);
  }
}

TEST_F(DecodeTest, PlaybinPlaysToTheEnd) {
  Film("film.mpg");
  for (const char* file : {"film.ts", "film.mp4", "film.mpg"}) {
    SCOPED_TRACE(file);
    Pipeline playbin = Launch("playbin uri=" + Uri(server_->Port(), file) +
                              " video-sink=fakesink audio-sink=fakesink");
    ASSERT_TRUE(playbin);
    const Outcome outcome = Play(playbin);
    EXPECT_TRUE(outcome.eos) << Describe(outcome);
  }
}

// The stream time of the first video buffer after a flush and the segment that follows it (a
// demuxer may push some buffers in the old segment first).
struct Landing {
  GstSegment segment;
  std::atomic<bool> flushed{false};
  bool segment_after_flush = false;  // streaming thread only
  std::atomic<gint64> stream_time{-1};
};

GstPadProbeReturn WatchLanding(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* landing = static_cast<Landing*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) &
      (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) landing->flushed = true;
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      gst_event_copy_segment(event, &landing->segment);
      landing->segment_after_flush = landing->flushed;
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (landing->segment_after_flush && landing->stream_time.load() < 0 &&
      GST_BUFFER_PTS_IS_VALID(buffer)) {
    const guint64 time =
        gst_segment_to_stream_time(&landing->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (time != GST_CLOCK_TIME_NONE) landing->stream_time = static_cast<gint64>(time);
  }
  return GST_PAD_PROBE_OK;
}

// Prerolls playbin on `uri`, seeks to `target` with a flush, and plays to the end. The stream
// time of the first video buffer after the seek, or -1.
gint64 SeekAndPlay(const std::string& uri, gint64 target, GstSeekFlags flags) {
  Pipeline playbin =
      Launch("playbin uri=" + uri + " audio-sink=fakesink video-sink=\"fakesink name=video\"");
  if (!playbin) return -1;
  GstElement* video = nullptr;
  g_object_get(playbin.get(), "video-sink", &video, nullptr);
  EXPECT_NE(video, nullptr);
  if (video == nullptr) return -1;
  Landing landing;
  gst_segment_init(&landing.segment, GST_FORMAT_TIME);
  GstPad* pad = gst_element_get_static_pad(video, "sink");
  gst_pad_add_probe(
      pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                   GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      WatchLanding, &landing, nullptr);
  gst_object_unref(pad);
  gst_object_unref(video);
  EXPECT_TRUE(SetStateAndWait(playbin, GST_STATE_PAUSED, milliseconds(15000)));
  EXPECT_TRUE(gst_element_seek_simple(playbin.get(), GST_FORMAT_TIME, flags, target));
  EXPECT_TRUE(SetStateAndWait(playbin, GST_STATE_PAUSED, milliseconds(15000)));
  const Outcome outcome = Play(playbin);
  EXPECT_TRUE(outcome.eos) << Describe(outcome);
  return landing.stream_time.load();
}

std::string Seconds(gint64 time) {
  return std::to_string(static_cast<double>(time) / GST_SECOND) + " s";
}

// Over films larger than what the element keeps around a read, so the demuxers' reads after the
// seek open the stream afresh. qtdemux lands on the target. tsdemux lands on it for an accurate
// seek; otherwise it starts on purpose some seconds early, from a file as much as from here.
TEST_F(DecodeTest, PlaybinTimeSeekLandsNearTheTargetAndPlaysOn) {
  constexpr gint64 kTarget = kFilmSeconds * GST_SECOND / 2;
  constexpr gint64 kSecond = GST_SECOND;
  const auto accurate = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  const auto key_unit = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);
  for (const GstSeekFlags flags : {GST_SEEK_FLAG_FLUSH, accurate, key_unit}) {
    SCOPED_TRACE(flags);
    const gint64 mp4 = SeekAndPlay(Uri(server_->Port(), "busy.mp4"), kTarget, flags);
    EXPECT_LT(std::llabs(mp4 - kTarget), kSecond) << Seconds(mp4);
    const gint64 ts = SeekAndPlay(Uri(server_->Port(), "busy.ts"), kTarget, flags);
    if (flags == accurate) {
      EXPECT_LT(std::llabs(ts - kTarget), kSecond) << Seconds(ts);
    } else {
      const gint64 from_file = SeekAndPlay("file://" + Film("busy.ts").string(), kTarget, flags);
      EXPECT_LT(std::llabs(ts - from_file), kSecond / 2)
          << Seconds(ts) << " here, " << Seconds(from_file) << " from the file";
      EXPECT_LT(ts, kTarget + kSecond) << Seconds(ts);
    }
  }
}

}  // namespace
}  // namespace halvic::gst_test
