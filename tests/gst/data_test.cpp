// The bytes: halvicsrc gives each served file byte-exact with continuous offsets, from the start
// and from byte seeks anywhere in it, with caps and size from the server's detail text.
#include <string>

#include <gtest/gtest.h>

#include "gst_support.h"
#include "scripted_server.h"

namespace halvic::gst_test {
namespace {

class DataTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, while SetUp below gives every test a fresh directory
  // and server.
  static void SetUpTestSuite() { InitGStreamer(); }

  void SetUp() override {
    Film("film.ts");
    Film("film.mp4");
    // Not a container: typefinding would have to decide, and every byte is distinguishable.
    apps_test::WriteFile(dir_.path() / "film.ts", apps_test::ReadFile(Film("film.ts")));
    apps_test::WriteFile(dir_.path() / "film.mp4", apps_test::ReadFile(Film("film.mp4")));
    apps_test::WriteFile(dir_.path() / "film.mpg", apps_test::ReadFile(Film("film.mpg")));
    // With frames of 4096 bytes this is 73 full frames and a last one of 999, so the reading also
    // has to cope with a short frame at the end.
    apps_test::WriteFile(dir_.path() / "pattern.bin", apps_test::PatternBytes(300007, 9));
    server_ = ServeDirectory(dir_.path(), 4096);
  }

  Pipeline SourceToAppsink(const std::string& file) {
    // sync=false hands buffers over as they come, without waiting for the clock. The names let a
    // test fetch either element from the pipeline.
    return Launch("halvicsrc name=src location=" + Uri(server_->Port(), file) +
                  " ! appsink name=sink sync=false");
  }

  apps_test::TempDir dir_;
  // Declared after dir_, so it is destroyed first: the server is gone before the directory it
  // serves.
  std::unique_ptr<server::Server> server_;
};

TEST_F(DataTest, GivesEachFileByteExact) {
  const std::string vodm = "vodm://127.0.0.1:" + std::to_string(server_->Port()) + "/pattern.bin";
  // "vodm" is no file but a marker for the same pattern.bin asked for through the other URI
  // scheme.
  for (const char* file : {"film.ts", "film.mp4", "pattern.bin", "vodm"}) {
    SCOPED_TRACE(file);
    const bool by_vodm = std::string(file) == "vodm";
    const Bytes expected = apps_test::ReadFile(dir_.path() / (by_vodm ? "pattern.bin" : file));
    Pipeline pipeline =
        by_vodm ? Launch("halvicsrc location=" + vodm + " ! appsink name=sink sync=false")
                : SourceToAppsink(file);
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const Pulled pulled = PullAll(ByName(pipeline, "sink"), 0, milliseconds(30000));
    // The pulling is over by now, so this does not wait but picks up how the pipeline ended, for
    // the error check and for the messages below.
    const Outcome outcome = WaitForEnd(pipeline, milliseconds(0));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    EXPECT_TRUE(pulled.eos) << Describe(outcome);
    EXPECT_FALSE(outcome.error) << Describe(outcome);
    EXPECT_TRUE(pulled.offsets_continuous);
    EXPECT_EQ(pulled.bytes.size(), expected.size());
    // Compared inside EXPECT_TRUE, so that a difference does not print both byte arrays. The size
    // check before it tells a short stream from a wrong one.
    EXPECT_TRUE(pulled.bytes == expected);
  }
}

TEST_F(DataTest, CapsSizeAndDetailComeFromTheServer) {
  struct Case {
    const char* file;
    const char* caps;  // null: none set, typefinding decides
  };
  const Case cases[] = {
      {"film.ts", "video/mpegts, systemstream=(boolean)true, packetsize=(int)188"},
      {"film.mp4", "video/quicktime"},
      {"film.mpg", "video/mpeg, mpegversion=(int)2, systemstream=(boolean)true"},
      {"pattern.bin", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Pipeline pipeline = SourceToAppsink(c.file);
    ASSERT_TRUE(pipeline);
    // A pipeline with a sink reaches PAUSED once the sink has its first buffer, so by now the
    // source has its detail text and has set any caps it is going to set.
    ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PAUSED, milliseconds(10000)));
    GstElement* src = ByName(pipeline, "src");
    gchar* detail = nullptr;
    // The getter returns a copy of the string, which has to be freed here.
    g_object_get(src, "detail", &detail, nullptr);
    ASSERT_NE(detail, nullptr);
    EXPECT_NE(std::string(detail).find("path=" + std::string(c.file)), std::string::npos) << detail;
    g_free(detail);

    GstPad* pad = gst_element_get_static_pad(src, "src");
    // Returns a reference of our own, or null when no caps were set. Null is the right answer for
    // pattern.bin and a failure for the films.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (c.caps == nullptr) {
      EXPECT_EQ(caps, nullptr);
    } else {
      ASSERT_NE(caps, nullptr);
      GstCaps* expected = gst_caps_from_string(c.caps);
      // Equality and not mere compatibility: a missing or extra field, such as packetsize, fails.
      EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << gst_caps_to_string(caps);
      gst_caps_unref(expected);
    }
    if (caps != nullptr) gst_caps_unref(caps);
    gst_object_unref(pad);

    // Starts at a value no file size can have, so a query that leaves it untouched is noticed.
    // seekable below starts at FALSE for the same reason.
    gint64 duration = -1;
    EXPECT_TRUE(gst_element_query_duration(src, GST_FORMAT_BYTES, &duration));
    EXPECT_EQ(duration, static_cast<gint64>(std::filesystem::file_size(dir_.path() / c.file)));
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_BYTES);
    ASSERT_TRUE(gst_element_query(src, query));
    gboolean seekable = FALSE;
    gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    EXPECT_TRUE(seekable) << "the reference server gives a frame size";
    gst_query_unref(query);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
}

TEST_F(DataTest, ByteSeeksGiveTheBytesFromTheOffset) {
  const Bytes expected = apps_test::ReadFile(dir_.path() / "pattern.bin");
  // Frame-aligned, inside a frame, inside the first frame, the last byte, and the very end.
  const std::uint64_t offsets[] = {4096 * 36, 150001, 17, expected.size() - 1, expected.size()};
  // Frame 36 starts at 147456, so 150001 lies 2545 bytes into it: the source has to drop the front
  // of a frame to begin there. At expected.size() there is nothing left, and the stream must
  // simply end with no bytes and no error in its offsets.
  for (const std::uint64_t offset : offsets) {
    SCOPED_TRACE(offset);
    Pipeline pipeline = SourceToAppsink("pattern.bin");
    ASSERT_TRUE(pipeline);
    // The seek needs a source that already knows the size and frame size, which it has once the
    // pipeline is paused. The flushing seek then discards the buffer that was read from the start.
    ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PAUSED, milliseconds(10000)));
    ASSERT_TRUE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH,
                                        static_cast<gint64>(offset)));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // The offset is passed on because the first buffer has to carry it; counting from 0 would make
    // a correct stream look broken.
    const Pulled pulled = PullAll(ByName(pipeline, "sink"), offset, milliseconds(30000));
    const Outcome outcome = WaitForEnd(pipeline, milliseconds(0));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    EXPECT_TRUE(pulled.eos) << Describe(outcome);
    EXPECT_TRUE(pulled.offsets_continuous);
    // Has to end the test on a mismatch: std::equal takes its length from the pulled bytes alone
    // and would read past expected if there were too many.
    ASSERT_EQ(pulled.bytes.size(), expected.size() - offset);
    EXPECT_TRUE(std::equal(pulled.bytes.begin(), pulled.bytes.end(),
                           expected.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
}

TEST_F(DataTest, SeeksBackAndForthWhileReading) {
  const Bytes expected = apps_test::ReadFile(dir_.path() / "pattern.bin");
  Pipeline pipeline = SourceToAppsink("pattern.bin");
  ASSERT_TRUE(pipeline);
  GstElement* sink = ByName(pipeline, "sink");
  // A short queue fills at once and blocks the source in the middle of the file, so each seek
  // meets a source that still has data to deliver. Unbounded, the whole file could already have
  // been read.
  g_object_set(sink, "max-buffers", 2u, nullptr);
  ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PLAYING, milliseconds(10000)));
  // Forward and back in turn: inside a frame at 200000, into the first frame at 5, ahead again to
  // 123456, and onto the border of the second frame at 4096.
  for (const std::uint64_t offset : {200000u, 5u, 123456u, 4096u}) {
    SCOPED_TRACE(offset);
    // Part of the stream is read, more of it is queued or on its way, when the seek comes.
    for (int i = 0; i < 3; ++i) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
      ASSERT_NE(sample, nullptr);
      gst_sample_unref(sample);
    }
    ASSERT_TRUE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH,
                                        static_cast<gint64>(offset)));
    // The flush must have emptied the queue, so the very first sample after the seek is the one
    // from the new offset. A leftover of the old position would show here.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // Exactly the offset asked for, not the start of its frame: a seek to 5 must not give a buffer
    // that begins at 0.
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), offset);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // Checked before the comparison, which takes its length from the buffer and would otherwise
    // run past the end of expected.
    ASSERT_LE(offset + map.size, expected.size());
    EXPECT_TRUE(std::equal(map.data, map.data + map.size,
                           expected.begin() + static_cast<std::ptrdiff_t>(offset)));
    // The buffer belongs to the sample, so it is unmapped before the sample is let go.
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

// A server reached by name or over IPv6: the URI's host goes to the library as it stands.
TEST_F(DataTest, PlaysFromAServerByNameOrOverIpv6) {
  const Bytes expected = apps_test::ReadFile(dir_.path() / "pattern.bin");
  struct Case {
    const char* bind;
    std::string host;
  };
  // The server binds to the bare address, while a URI needs brackets around IPv6, so that the
  // address's colons are not taken for the one before the port.
  const Case cases[] = {{"::1", "[::1]"}, {"localhost", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    auto options = apps_test::TestOptions(dir_.path());
    options.bind = c.bind;
    options.frame_size = 4096;
    // Each case has a server of its own, bound as the case says; the fixture's server_ is not used
    // here.
    auto server = apps_test::StartServer(options);
    const std::string uri =
        "vodu://" + c.host + ":" + std::to_string(server->Port()) + "/pattern.bin";
    Pipeline pipeline = Launch("halvicsrc location=" + uri + " ! appsink name=sink sync=false");
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const Pulled pulled = PullAll(ByName(pipeline, "sink"), 0, milliseconds(10000));
    const Outcome outcome = WaitForEnd(pipeline, milliseconds(0));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    EXPECT_TRUE(pulled.eos) << Describe(outcome);
    EXPECT_TRUE(pulled.offsets_continuous);
    EXPECT_TRUE(pulled.bytes == expected);
  }
}

// A seek opens a new connection while the old one is still being closed: on a server with one
// place the new one must still get it.
TEST_F(DataTest, SeeksOnAServerWithOnePlace) {
  const Bytes expected = apps_test::ReadFile(dir_.path() / "pattern.bin");
  // The last argument is the number of places, here one: a new connection finds room only after
  // the old one has given up its own.
  auto single = ServeDirectory(dir_.path(), 4096, 1);
  // The queue of two keeps the old connection busy in the middle of the file, so each seek comes
  // while the only place is taken.
  Pipeline pipeline = Launch("halvicsrc location=" + Uri(single->Port(), "pattern.bin") +
                             " ! appsink name=sink sync=false max-buffers=2");
  ASSERT_TRUE(pipeline);
  GstElement* sink = ByName(pipeline, "sink");
  ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PLAYING, milliseconds(10000)));
  // Ten seeks, from 1000 up to 270901. None falls on the border of a frame, and all leave data to
  // read, so a sample must come each time.
  for (std::uint64_t offset = 1000; offset < expected.size(); offset += 29989) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH,
                                        static_cast<gint64>(offset)));
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    // Ten seconds leave time for the old connection to close. If no sample comes, the message
    // shows the pipeline's own error.
    ASSERT_NE(sample, nullptr) << Describe(WaitForEnd(pipeline, milliseconds(0)));
    EXPECT_EQ(GST_BUFFER_OFFSET(gst_sample_get_buffer(sample)), offset);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

// A server whose detail text gives neither size nor frame size: the stream still arrives whole,
// but no byte offset can be mapped to a frame, so the element is not seekable and says so.
TEST_F(DataTest, WithoutAFrameSizeTheStreamIsNotSeekable) {
  const Bytes data = apps_test::PatternBytes(54321, 4);
  // The detail text names a format and a path but leaves out both sizes. Declared before the
  // pipeline, the server also outlives it.
  ScriptedServer scripted("format=unknown path=x.bin", data);
  Pipeline pipeline = Launch("halvicsrc name=src location=" + Uri(scripted.port(), "x.bin") +
                             " ! appsink name=sink sync=false");
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(SetStateAndWait(pipeline, GST_STATE_PAUSED, milliseconds(10000)));
  GstElement* src = ByName(pipeline, "src");
  GstQuery* query = gst_query_new_seeking(GST_FORMAT_BYTES);
  ASSERT_TRUE(gst_element_query(src, query));
  // Starts at TRUE, so that only the element's answer can make it false.
  gboolean seekable = TRUE;
  gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
  gst_query_unref(query);
  EXPECT_FALSE(seekable);
  gint64 duration = -1;
  // Either answer will do: the query is refused, or it succeeds with a negative duration, meaning
  // unknown.
  EXPECT_FALSE(gst_element_query_duration(src, GST_FORMAT_BYTES, &duration) && duration >= 0);
  // 100 is well inside the 54321 bytes, so the refusal is due to the missing frame size and not to
  // the offset.
  EXPECT_FALSE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, 100));

  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // Reads from 0 after the refused seek, which must therefore have left the stream alone: nothing
  // flushed, no byte lost.
  const Pulled pulled = PullAll(ByName(pipeline, "sink"), 0, milliseconds(30000));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_TRUE(pulled.eos);
  EXPECT_TRUE(pulled.offsets_continuous);
  EXPECT_TRUE(pulled.bytes == data);
}

}  // namespace
}  // namespace halvic::gst_test
