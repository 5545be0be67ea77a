// The element over many state changes and behind a slow consumer: nothing left behind, memory
// flat.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "gst_support.h"
#include "support/process_probe.h"

namespace halvic::gst_test {
namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }
};

TEST_F(LifecycleTest, HundredStateCyclesLeaveNothingBehind) {
  auto server = ServeDirectory(Film("film.ts").parent_path(), 4096);
  Pipeline pipeline =
      Launch("halvicsrc location=" + Uri(server->Port(), "film.ts") + " ! fakesink sync=true");
  ASSERT_TRUE(pipeline);
  const auto cycle = [&] {
    EXPECT_TRUE(SetStateAndWait(pipeline, GST_STATE_PLAYING, milliseconds(10000)));
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  };
  // GStreamer keeps some threads and descriptors of its own after first use.
  for (int i = 0; i < 3; ++i) cycle();
  const std::size_t threads = ThreadCount();
  const std::size_t handles = test::SettledHandleCount(test::OpenHandleCount());
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_LE(test::SettledHandleCount(handles), handles);
  std::size_t now = ThreadCount();
  for (int i = 0; i < 100 && now > threads + 2; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    now = ThreadCount();
  }
  // Each open stream has three library threads: a leak would show as hundreds.
  EXPECT_LE(now, threads + 2);
  for (int i = 0; i < 200 && server->ClientCount() > 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(server->ClientCount(), 0u);
}

TEST_F(LifecycleTest, ASlowSinkKeepsMemoryFlat) {
  constexpr std::size_t kFileBytes = 160 * 1024 * 1024;
  apps_test::TempDir dir;
  const Bytes block = apps_test::PatternBytes(1024 * 1024, 5);
  {
    std::ofstream out(dir.path() / "big.bin", std::ios::binary);
    for (std::size_t done = 0; done < kFileBytes; done += block.size()) {
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size()));
    }
  }
  auto server = ServeDirectory(dir.path(), 65536);
  Pipeline pipeline = Launch("halvicsrc location=" + Uri(server->Port(), "big.bin") +
                             " ! appsink name=sink sync=false max-buffers=1");
  ASSERT_TRUE(pipeline);
  GstElement* sink = ByName(pipeline, "sink");
  const std::size_t before = ResidentBytes();
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::size_t peak = before;
  std::size_t offset = 0;
  bool bytes_right = true;
  const auto check = [&](GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    for (std::size_t i = 0; i < map.size; i += 4099) {
      bytes_right = bytes_right && map.data[i] == block[(offset + i) % block.size()];
    }
    offset += map.size;
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  };
  // Slow for a second: unbounded, the loopback server would have sent the whole file by then.
  for (int i = 0; i < 50; ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    check(sample);
    std::this_thread::sleep_for(milliseconds(20));
    peak = std::max(peak, ResidentBytes());
  }
  EXPECT_LT(peak - before, std::size_t{48} * 1024 * 1024)
      << "resident memory grew from " << before << " to " << peak;
  // Then fast to the end: every byte, in order.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    check(sample);
  }
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_EQ(offset, kFileBytes);
  EXPECT_TRUE(bytes_right);
}

// While the queue is full nothing is asked for and nothing arrives: that is no silent server.
TEST_F(LifecycleTest, AConsumerSlowerThanTheTimeoutIsNoSilence) {
  apps_test::TempDir dir;
  apps_test::WriteFile(dir.path() / "film.bin", apps_test::PatternBytes(24 * 1024 * 1024, 8));
  auto server = ServeDirectory(dir.path(), 65536);
  Pipeline pipeline = Launch("halvicsrc timeout=1 location=" + Uri(server->Port(), "film.bin") +
                             " ! appsink name=sink sync=false max-buffers=1");
  ASSERT_TRUE(pipeline);
  GstElement* sink = ByName(pipeline, "sink");
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(milliseconds(2500));
    // Half of what the element queues, then a pause again.
    for (std::size_t taken = 0; taken < 2 * 1024 * 1024;) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
      ASSERT_NE(sample, nullptr) << Describe(WaitForEnd(pipeline, milliseconds(0)));
      taken += gst_buffer_get_size(gst_sample_get_buffer(sample));
      gst_sample_unref(sample);
    }
  }
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    gst_sample_unref(sample);
  }
  const Outcome outcome = WaitForEnd(pipeline, milliseconds(1000));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_TRUE(outcome.eos) << Describe(outcome);
}

}  // namespace
}  // namespace halvic::gst_test
