// halvicsrc against servers that misbehave on purpose: frames nobody asked for, a flood of 1-byte
// frames, batches whose frames hold no byte. Memory stays bounded, the pipeline stops promptly,
// and a stream that makes no progress ends in an error instead of a spin.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gst_support.h"
#include "scripted_server.h"

namespace halvic::gst_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::size_t kMiB = 1024 * 1024;
// Generous: a bounded element holds a few MiB; an unbounded one grows by hundreds of MiB within
// a second of these floods. (Under AddressSanitizer the suite runs with a small quarantine, so
// that freed blocks waiting there do not count as growth.)
constexpr std::size_t kGrowthBound = 256 * kMiB;

// No size, no frame size: nothing the element could check the bytes against.
constexpr char kDetail[] = "format=unknown path=flood.bin";

class HostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }
};

// The largest resident set seen while `phase` runs, sampled every 50 ms.
template <typename Phase>
std::size_t PeakResident(Phase phase) {
  std::size_t peak = ResidentBytes();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentBytes());
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  phase();
  done = true;
  sampler.join();
  return std::max(peak, ResidentBytes());
}

// Pulls and drops what the appsink gives for `how_long`; false once it ended (EOS or error).
bool Drain(GstElement* sink, milliseconds how_long) {
  const auto until = Clock::now() + how_long;
  while (Clock::now() < until) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (sample != nullptr) {
      gst_sample_unref(sample);
    } else if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
      return false;
    }
  }
  return true;
}

// A flood against a sink that first takes nothing for `held`, then takes everything for
// `draining`: the process's resident set grows by less than the bound, and the pipeline stops
// within a few seconds.
void ExpectBoundedFlood(const ScriptedServer& server, milliseconds held, milliseconds draining) {
  Pipeline pipeline = Launch("halvicsrc location=" + Uri(server.port(), "flood.bin") +
                             " ! appsink name=sink sync=false max-buffers=1");
  ASSERT_TRUE(pipeline);
  GstElement* sink = ByName(pipeline, "sink");
  const std::size_t before = ResidentBytes();
  const std::size_t peak = PeakResident([&] {
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    std::this_thread::sleep_for(held);
    Drain(sink, draining);
  });
  const auto stopping = Clock::now();
  EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_LT(Clock::now() - stopping, seconds(5));
  EXPECT_LT(peak - before, kGrowthBound)
      << "grew by " << (peak - before) / kMiB << " MiB; the server sent "
      << server.FrameBytesSent() / kMiB << " MiB of frames";
}

TEST_F(HostileServerTest, AGibOfFramesNobodyAskedForIsNeverQueuedWithoutBound) {
  ScriptedServer server(kDetail, FrameScript{FrameScript::Kind::kUnasked, std::uint64_t{1} << 30});
  ExpectBoundedFlood(server, milliseconds(3000), milliseconds(2000));
}

TEST_F(HostileServerTest, OneByteFramesForTenSecondsKeepMemoryBounded) {
  ScriptedServer server(kDetail,
                        FrameScript{FrameScript::Kind::kOneByteFrames, 0, milliseconds(10000)});
  ExpectBoundedFlood(server, milliseconds(5000), milliseconds(5000));
}

// Batches that hold only frames without a byte are no progress. Coming at once, a run of them
// ends the stream in a read error within a moment, whatever the time-out (0: none); coming
// slowly, the time-out runs as if nothing came. Either way the element has not spun asking.
TEST_F(HostileServerTest, BatchesOfEmptyFramesEndInAReadErrorNeverASpin) {
  struct Case {
    unsigned timeout;    // the property, seconds
    milliseconds pause;  // before the server answers each request
    milliseconds at_least, within;
  };
  const Case cases[] = {
      {0, milliseconds(0), milliseconds(0), milliseconds(10000)},
      {15, milliseconds(0), milliseconds(0), milliseconds(10000)},
      {2, milliseconds(300), milliseconds(1800), milliseconds(15000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("timeout=" + std::to_string(c.timeout) +
                 " pause=" + std::to_string(c.pause.count()));
    ScriptedServer server(kDetail, FrameScript{FrameScript::Kind::kEmptyFrames, 0, c.pause});
    Pipeline pipeline = Launch("halvicsrc timeout=" + std::to_string(c.timeout) +
                               " location=" + Uri(server.port(), "flood.bin") + " ! fakesink");
    ASSERT_TRUE(pipeline);
    const auto started = Clock::now();
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const Outcome outcome = WaitForEnd(pipeline, c.within);
    const auto waited = Clock::now() - started;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_TRUE(outcome.error) << Describe(outcome);
    EXPECT_EQ(outcome.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(outcome.code, GST_RESOURCE_ERROR_READ) << Describe(outcome);
    EXPECT_GE(waited, c.at_least);
    // A spin asks for a batch again as soon as one ends: hundreds of thousands in seconds.
    EXPECT_LT(server.FrameRequests(), 1000u);
  }
}

}  // namespace
}  // namespace halvic::gst_test
