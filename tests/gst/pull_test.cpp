// Pull mode: where the detail text gives the size and the frame size, downstream may read any
// range at any offset, byte-exact against the file; a read where the stream stands, behind it in
// the window or a little ahead continues the stream, any other moves the stream there.
#include <string>

#include <gtest/gtest.h>

#include "gst_support.h"
#include "scripted_server.h"

namespace halvic::gst_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

class PullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }

  void SetUp() override {
    apps_test::WriteFile(dir_.path() / "long.bin", file_);
    server_ = ServeDirectory(dir_.path(), 4096, 256, opens_.log());
  }

  // Whether the element's pad offers pull mode, and random access with it.
  static bool OffersPull(GstElement* src) {
    GstPad* pad = gst_element_get_static_pad(src, "src");
    GstQuery* query = gst_query_new_scheduling();
    const bool answered = gst_pad_query(pad, query);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(gst_query_has_scheduling_mode(query, GST_PAD_MODE_PUSH));
    const bool pull = answered && gst_query_has_scheduling_mode_with_flags(
                                      query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    // Either both or neither: a pull mode without random access would be read from the start.
    EXPECT_EQ(pull, gst_query_has_scheduling_mode(query, GST_PAD_MODE_PULL));
    gst_query_unref(query);
    gst_object_unref(pad);
    return pull;
  }

  // A pad of the test's own, linked to the element's and pulling from it.
  GstPad* StartPulling(const std::string& file) {
    src_ = gst_element_factory_make("halvicsrc", nullptr);
    if (src_ == nullptr) return nullptr;
    g_object_set(src_, "location", Uri(server_->Port(), file).c_str(), nullptr);
    gst_element_set_state(src_, GST_STATE_READY);
    sink_ = gst_pad_new("sink", GST_PAD_SINK);
    GstPad* src_pad = gst_element_get_static_pad(src_, "src");
    const bool linked = gst_pad_link(src_pad, sink_) == GST_PAD_LINK_OK;
    gst_object_unref(src_pad);
    if (!linked || !gst_pad_activate_mode(sink_, GST_PAD_MODE_PULL, TRUE)) return nullptr;
    return sink_;
  }

  // The times the element has moved its stream (the stream's seeks), from its `stats`.
  std::uint64_t Moves() const {
    GstStructure* stats = nullptr;
    g_object_get(src_, "stats", &stats, nullptr);
    guint64 seeks = 0;
    const bool known = stats != nullptr && gst_structure_get_uint64(stats, "seeks", &seeks);
    EXPECT_TRUE(known) << "no stats";
    if (stats != nullptr) gst_structure_free(stats);
    return seeks;
  }

  bool StopPulling() {
    const bool deactivated = gst_pad_activate_mode(sink_, GST_PAD_MODE_PULL, FALSE);
    const bool stopped = gst_element_set_state(src_, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS;
    return deactivated && stopped;
  }

  void TearDown() override {
    if (src_ != nullptr) {
      gst_element_set_state(src_, GST_STATE_NULL);
      gst_object_unref(src_);
    }
    if (sink_ != nullptr) gst_object_unref(sink_);
  }

  const Bytes file_ = apps_test::PatternBytes(12 * kMiB + 777, 6);
  GstElement* src_ = nullptr;
  GstPad* sink_ = nullptr;
  apps_test::TempDir dir_;
  OpenCounter opens_;
  std::unique_ptr<server::Server> server_;
};

TEST_F(PullTest, ReadsAtAnyOffsetAreByteExact) {
  GstPad* sink = StartPulling("long.bin");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(opens_.Opens(), 1u);

  const std::uint64_t size = file_.size();
  struct Case {
    std::uint64_t offset;
    guint length;
    std::uint64_t moves;  // the moves of the stream so far
    bool given = false;   // into a buffer the reader gives
  };
  const Case cases[] = {
      {0, 4096, 0},
      {4096, 100000, 0},              // where the stream stands
      {17, 5000, 0},                  // behind it, in the window
      {1 * kMiB + 3, 3 * kMiB, 0},    // a little ahead, and across many frames
      {9 * kMiB + 10, 4096, 1},       // far ahead
      {9 * kMiB + 5, 5, 1},           // the start of the frame was kept
      {9 * kMiB + 4106, 1, 1},        // a byte ahead
      {100, 1, 2},                    // far behind
      {size - 10, 4096, 3},           // short: the file ends
      {size - 3 * kMiB, 70000, 4},    //
      {5 * kMiB + 1, 1000, 5, true},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    GstBuffer* buffer = c.given ? gst_buffer_new_allocate(nullptr, c.length, nullptr) : nullptr;
    GstBuffer* given = buffer;
    ASSERT_EQ(gst_pad_pull_range(sink, c.offset, c.length, &buffer), GST_FLOW_OK);
    if (c.given) {
      EXPECT_EQ(buffer, given);
    }
    const std::size_t expected = std::min<std::uint64_t>(c.length, size - c.offset);
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), c.offset);
    EXPECT_EQ(GST_BUFFER_OFFSET_END(buffer), c.offset + expected);
    Bytes bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    gst_buffer_unref(buffer);
    ASSERT_EQ(bytes.size(), expected);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                           file_.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    EXPECT_EQ(Moves(), c.moves);
  }
  // At and past the end there is nothing, and no move for it.
  for (const std::uint64_t offset : {size, size + 5}) {
    GstBuffer* buffer = nullptr;
    EXPECT_EQ(gst_pad_pull_range(sink, offset, 10, &buffer), GST_FLOW_EOS) << offset;
    EXPECT_EQ(buffer, nullptr);
  }
  EXPECT_EQ(Moves(), 5u);
  // Each move on the stream's own connection where it can be; fresh ones (at most two a move)
  // only where a reply was late.
  EXPECT_LE(opens_.Opens(), 1u + 2u * 5u);

  EXPECT_TRUE(StopPulling());
}

// Reads one after the other, of any size, the way a demuxer goes through a file: one stream.
TEST_F(PullTest, ReadsInTurnAreOneStream) {
  GstPad* sink = StartPulling("long.bin");
  ASSERT_NE(sink, nullptr);
  Bytes bytes;
  const guint sizes[] = {18800, 1, 4096, 65536, 333, 1000000};
  for (std::size_t i = 0; bytes.size() < file_.size(); ++i) {
    GstBuffer* buffer = nullptr;
    ASSERT_EQ(gst_pad_pull_range(sink, bytes.size(), sizes[i % std::size(sizes)], &buffer),
              GST_FLOW_OK)
        << bytes.size();
    ASSERT_EQ(GST_BUFFER_OFFSET(buffer), bytes.size());
    const std::size_t at = bytes.size();
    bytes.resize(at + gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data() + at, gst_buffer_get_size(buffer));
    gst_buffer_unref(buffer);
  }
  GstBuffer* buffer = nullptr;
  EXPECT_EQ(gst_pad_pull_range(sink, bytes.size(), 4096, &buffer), GST_FLOW_EOS);
  EXPECT_TRUE(bytes == file_);
  EXPECT_EQ(Moves(), 0u);
  EXPECT_EQ(opens_.Opens(), 1u);
  EXPECT_TRUE(StopPulling());
}

// A demuxer looking for a key frame before a seek target reads back in short steps: a step back
// just past the window moves the stream a few steps earlier, and those steps need no move.
TEST_F(PullTest, StepsBackwardsShareStreams) {
  GstPad* sink = StartPulling("long.bin");
  ASSERT_NE(sink, nullptr);
  constexpr guint kRead = 18800;
  constexpr std::uint64_t kStep = 20000;
  const std::uint64_t from = 9 * kMiB;
  for (std::uint64_t step = 0; step <= 12; ++step) {
    const std::uint64_t offset = from - step * kStep;
    GstBuffer* buffer = nullptr;
    ASSERT_EQ(gst_pad_pull_range(sink, offset, kRead, &buffer), GST_FLOW_OK) << offset;
    Bytes bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    gst_buffer_unref(buffer);
    ASSERT_EQ(bytes.size(), kRead);
    EXPECT_TRUE(
        std::equal(bytes.begin(), bytes.end(), file_.begin() + static_cast<std::ptrdiff_t>(offset)))
        << offset;
  }
  // The jump to 9 MiB, then one move for every few steps rather than one each.
  EXPECT_GE(Moves(), 2u);
  EXPECT_LE(Moves(), 4u);
  EXPECT_TRUE(StopPulling());
}

// Pull mode needs both the size and the frame size; asked before the start too, when typefind
// and demuxers ask.
TEST_F(PullTest, OfferedOnlyWithSizeAndFrameSize) {
  struct Case {
    const char* detail;  // null: the reference server
    bool pull;
  };
  const Case cases[] = {
      {nullptr, true},
      {"format=unknown path=x.bin", false},
      {"format=MPEG-TS size=54321 path=x.bin", false},
      {"format=unknown frame_size=1000 path=x.bin", false},
  };
  const Bytes data = apps_test::PatternBytes(54321, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail != nullptr ? c.detail : "reference server");
    std::unique_ptr<ScriptedServer> scripted;
    std::string uri = Uri(server_->Port(), "long.bin");
    if (c.detail != nullptr) {
      scripted = std::make_unique<ScriptedServer>(c.detail, data);
      uri = Uri(scripted->port(), "x.bin");
    }
    Pipeline pipeline =
        Launch("halvicsrc name=src location=" + uri + " ! appsink name=sink sync=false");
    ASSERT_TRUE(pipeline);
    GstElement* src = ByName(pipeline, "src");
    ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_READY, milliseconds(5000)));
    EXPECT_EQ(OffersPull(src), c.pull) << "before the start";
    ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PAUSED, milliseconds(10000)));
    EXPECT_EQ(OffersPull(src), c.pull) << "once started";
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  // Nothing to ask: push mode, and the start reports why.
  GstElement* src = gst_element_factory_make("halvicsrc", nullptr);
  EXPECT_FALSE(OffersPull(src));
  g_object_set(src, "location", Uri(test::UnusedPort(), "x.bin").c_str(), nullptr);
  EXPECT_FALSE(OffersPull(src));
  gst_object_unref(src);
}

}  // namespace
}  // namespace halvic::gst_test
