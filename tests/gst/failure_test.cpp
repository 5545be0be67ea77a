// Failures as a pipeline sees them: each kind of refusal is an element error of its own, with the
// library's code and text in the debug string; a server that goes away or falls silent ends the
// stream with a read error or lets the pipeline stop, never a hang.
#include <halvic.h>

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "gst_support.h"
#include "scripted_server.h"
#include "support/loopback_server.h"

namespace halvic::gst_test {
namespace {

using Clock = std::chrono::steady_clock;

class FailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }

  void SetUp() override {
    apps_test::WriteFile(dir_.path() / "film.bin", apps_test::PatternBytes(64 * 1024 * 1024, 3));
  }

  // The error with which `halvicsrc location=URI ! fakesink` fails to preroll.
  static Outcome FailToPreroll(const std::string& uri) {
    Pipeline pipeline = Launch("halvicsrc location=\"" + uri + "\" ! fakesink");
    if (!pipeline) return {};
    EXPECT_FALSE(SetStateAndWait(pipeline, GST_STATE_PAUSED, milliseconds(10000)));
    Outcome outcome = WaitForEnd(pipeline, milliseconds(5000));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return outcome;
  }

  static std::string Utf8Text(std::int32_t code) {
    gchar* text =
        g_convert(Halvic_GetErrorMessage(code), -1, "UTF-8", "GBK", nullptr, nullptr, nullptr);
    std::string utf8 = text != nullptr ? text : "";
    g_free(text);
    return utf8;
  }

  apps_test::TempDir dir_;
};

TEST_F(FailureTest, RefusalsAreElementErrorsOfTheirKind) {
  auto full = ServeDirectory(dir_.path(), 65536, 1);
  // The one place of the full server is taken.
  apps_test::RawClient occupant(full->Port());
  for (int i = 0; i < 200 && full->ClientCount() < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(full->ClientCount(), 1u);
  auto open = ServeDirectory(dir_.path());
  const std::uint16_t closed_port = test::UnusedPort();

  struct Case {
    std::string uri;
    GstResourceError error;
    std::int32_t code;
  };
  const Case cases[] = {
      {Uri(open->Port(), "missing.ts"), GST_RESOURCE_ERROR_NOT_FOUND, ERR_INVALID_PARAM},
      {Uri(open->Port(), "../film.bin"), GST_RESOURCE_ERROR_NOT_FOUND, ERR_INVALID_PARAM},
      {Uri(closed_port, "film.bin"), GST_RESOURCE_ERROR_OPEN_READ, ERR_CONNECT},
      {Uri(full->Port(), "film.bin"), GST_RESOURCE_ERROR_BUSY, ERR_SERVER_FULL},
      {Uri(open->Port(), ""), GST_RESOURCE_ERROR_SETTINGS, ERR_INVALID_URI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Outcome outcome = FailToPreroll(c.uri);
    ASSERT_TRUE(outcome.error) << Describe(outcome);
    EXPECT_EQ(outcome.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(outcome.code, c.error) << Describe(outcome);
    EXPECT_TRUE(g_utf8_validate(outcome.debug.c_str(), -1, nullptr));
    EXPECT_NE(outcome.debug.find("code " + std::to_string(c.code) + ":"), std::string::npos)
        << outcome.debug;
    const std::string text = Utf8Text(c.code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(outcome.debug.find(text), std::string::npos) << outcome.debug;
  }
}

TEST_F(FailureTest, AServerStoppedMidStreamIsAReadError) {
  auto server = ServeDirectory(dir_.path(), 65536);
  Pipeline pipeline = Launch("halvicsrc location=" + Uri(server->Port(), "film.bin") +
                             " ! appsink name=sink sync=false max-buffers=4");
  ASSERT_TRUE(pipeline);
  GstElement* sink = ByName(pipeline, "sink");
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  for (int i = 0; i < 8; ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    gst_sample_unref(sample);
  }
  server->Stop();
  const auto stopped = Clock::now();
  // What was queued before the stop still comes; then the error.
  std::size_t after = 0;
  while (Clock::now() - stopped < std::chrono::seconds(10)) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (sample == nullptr && gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
    if (sample != nullptr) {
      after += gst_buffer_get_size(gst_sample_get_buffer(sample));
      gst_sample_unref(sample);
      continue;
    }
    GstBus* bus = gst_element_get_bus(pipeline.get());
    const bool error = gst_bus_have_pending(bus);
    gst_object_unref(bus);
    if (error) break;
  }
  const Outcome outcome = WaitForEnd(pipeline, milliseconds(1000));
  const auto waited = Clock::now() - stopped;
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_TRUE(outcome.error) << Describe(outcome);
  EXPECT_EQ(outcome.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(outcome.code, GST_RESOURCE_ERROR_READ) << Describe(outcome);
  EXPECT_LT(waited, std::chrono::seconds(8));
  EXPECT_LT(after, std::size_t{32} * 1024 * 1024) << "far more arrived than the element queues";
}

// A stream keeps its file while its connection lasts, as an open local file does; a seek that
// has to renew the connection (the server was restarted meanwhile) to a file that is gone is
// refused, and the stream then ends with the reason.
TEST_F(FailureTest, AFileGoneBeforeASeekIsAnErrorOfItsKind) {
  auto server = ServeDirectory(dir_.path(), 65536);
  const std::uint16_t port = server->Port();
  Pipeline pipeline = Launch("halvicsrc location=" + Uri(port, "film.bin") +
                             " ! appsink name=sink sync=false max-buffers=2");
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PAUSED, milliseconds(10000)));
  server.reset();
  std::filesystem::remove(dir_.path() / "film.bin");
  auto options = apps_test::TestOptions(dir_.path());
  options.port = port;
  options.frame_size = 65536;
  auto restarted = apps_test::StartServer(options);
  // Far past what the stream has read ahead: the server is needed. The seek itself is refused;
  // the stream then ends with the reason.
  EXPECT_FALSE(
      gst_element_seek_simple(pipeline.get(), GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, 40000000));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  const Outcome outcome = WaitForEnd(pipeline, milliseconds(10000));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_TRUE(outcome.error) << Describe(outcome);
  EXPECT_EQ(outcome.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(outcome.code, GST_RESOURCE_ERROR_NOT_FOUND) << Describe(outcome);
  EXPECT_NE(outcome.debug.find("code 2:"), std::string::npos) << outcome.debug;
}

// A server that answers the stream query and the open, then never sends a frame.
class SilentServer : public ScriptedServer {
 public:
  SilentServer() : ScriptedServer("format=MPEG-TS size=1880000 frames=100 frame_size=18800") {}
};

// Behind fakesink the element pushes; tsdemux pulls from it.
struct Downstream {
  const char* pipeline;
  GstPadMode mode;
};
constexpr Downstream kDownstreams[] = {{"fakesink", GST_PAD_MODE_PUSH},
                                       {"tsdemux ! fakesink", GST_PAD_MODE_PULL}};

GstPadMode SourceMode(const Pipeline& pipeline) {
  GstPad* pad = gst_element_get_static_pad(ByName(pipeline, "src"), "src");
  const GstPadMode mode = GST_PAD_MODE(pad);
  gst_object_unref(pad);
  return mode;
}

TEST_F(FailureTest, ASilentServerEndsInAReadErrorAfterTheTimeout) {
  SilentServer silent;
  for (const Downstream& downstream : kDownstreams) {
    SCOPED_TRACE(downstream.pipeline);
    Pipeline pipeline =
        Launch("halvicsrc name=src timeout=1 location=" + Uri(silent.port(), "x.ts") + " ! " +
               downstream.pipeline);
    ASSERT_TRUE(pipeline);
    const auto started = Clock::now();
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const Outcome outcome = WaitForEnd(pipeline, milliseconds(15000));
    const auto waited = Clock::now() - started;
    EXPECT_EQ(SourceMode(pipeline), downstream.mode);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_TRUE(outcome.error) << Describe(outcome);
    EXPECT_EQ(outcome.code, GST_RESOURCE_ERROR_READ) << Describe(outcome);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
  }
}

TEST_F(FailureTest, StopsPromptlyWhileTheServerIsSilent) {
  SilentServer silent;
  for (const Downstream& downstream : kDownstreams) {
    SCOPED_TRACE(downstream.pipeline);
    Pipeline pipeline =
        Launch("halvicsrc name=src timeout=0 location=" + Uri(silent.port(), "x.ts") + " ! " +
               downstream.pipeline);
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // Started and waiting for frames that never come.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(SourceMode(pipeline), downstream.mode);
    const auto stopping = Clock::now();
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
  }
}

// tsdemux plays a film in real time, pulling; the server stops a second in. Once the element has
// given what it holds, the stream ends in a read error, also where a read needs a new stream.
TEST_F(FailureTest, AServerStoppedWhileADemuxerPullsIsAReadError) {
  auto server = ServeDirectory(Film("busy.ts").parent_path(), 4096);
  Pipeline pipeline = Launch("halvicsrc name=src location=" + Uri(server->Port(), "busy.ts") +
                             " ! tsdemux ! fakesink sync=true");
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PLAYING, milliseconds(10000)));
  EXPECT_EQ(SourceMode(pipeline), GST_PAD_MODE_PULL);
  std::this_thread::sleep_for(milliseconds(1000));
  server->Stop();
  const auto stopped = Clock::now();
  const Outcome outcome = WaitForEnd(pipeline, milliseconds(15000));
  const auto waited = Clock::now() - stopped;
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_TRUE(outcome.error) << Describe(outcome);
  EXPECT_EQ(outcome.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(outcome.code, GST_RESOURCE_ERROR_READ) << Describe(outcome);
  // What the element holds lasts some seconds of this film.
  EXPECT_LT(waited, std::chrono::seconds(12));
}

}  // namespace
}  // namespace halvic::gst_test
