// The element as GStreamer sees it: registration, URI handling, properties, gst-inspect-1.0, and
// what it makes of a stream's detail text.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "gst_support.h"
#include "stream_detail.h"

namespace halvic::gst_test {
namespace {

// GStreamer is set up once per suite, before the first test makes an element. A suite built on a
// derived fixture runs the same setup again, which is harmless because gst_init does nothing once
// it has succeeded.
class ElementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }
};

TEST_F(ElementTest, HandlesBothSchemesAsASource) {
  // Hosts by name and IPv6 literals too: the library resolves them, the element passes them on.
  for (const char* uri :
       {"vodu://127.0.0.1:9000/films/a.ts", "vodm://127.0.0.1/b.mp4",
        "vodu://[::1]:9000/films/a.ts", "vodu://localhost:9000/a.ts", "vodm://[::1]/b.mp4"}) {
    GError* error = nullptr;
    GstElement* element = gst_element_make_from_uri(GST_URI_SRC, uri, nullptr, &error);
    ASSERT_NE(element, nullptr) << uri << ": " << (error != nullptr ? error->message : "");
    // The factory is borrowed from the element, so unlike the strings below it is not released.
    // Its name shows that GStreamer's lookup by scheme picked this element and not another
    // handler.
    GstElementFactory* factory = gst_element_get_factory(element);
    EXPECT_STREQ(GST_OBJECT_NAME(factory), "halvicsrc");
    gchar* location = nullptr;
    g_object_get(element, "location", &location, nullptr);
    EXPECT_STREQ(location, uri);
    gchar* handled = gst_uri_handler_get_uri(GST_URI_HANDLER(element));
    EXPECT_STREQ(handled, uri);
    g_free(handled);
    g_free(location);
    gst_object_unref(element);
  }
}

TEST_F(ElementTest, RefusesOtherSchemes) {
  // Made by name, since a lookup by an http URI could never lead to this element.
  GstElement* element = gst_element_factory_make("halvicsrc", nullptr);
  ASSERT_NE(element, nullptr);
  GError* error = nullptr;
  EXPECT_FALSE(gst_uri_handler_set_uri(GST_URI_HANDLER(element), "http://127.0.0.1/a.ts", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL));
  g_error_free(error);
  gchar* location = nullptr;
  // A refused URI must leave no trace: the location is still null, not the rejected text.
  g_object_get(element, "location", &location, nullptr);
  EXPECT_EQ(location, nullptr);
  g_free(location);
  gchar* detail = nullptr;
  g_object_get(element, "detail", &detail, nullptr);
  EXPECT_EQ(detail, nullptr) << "no detail before the element has started";
  g_free(detail);
  gst_object_unref(element);
}

TEST_F(ElementTest, InspectsClean) {
  if (!HALVIC_GST_SUBPROCESS_LOADS_PLUGIN) {
    GTEST_SKIP() << "gst-inspect-1.0 cannot load a sanitizer-instrumented plugin";
  }
  // The tool runs as a child process and inherits the plugin path and registry that InitGStreamer
  // put into the environment. Its stderr is merged into the pipe because the warnings searched for
  // below are written there.
  const std::string command = std::string("gst-inspect-1.0 halvicsrc 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  for (const char* expected : {"Halvic VOD source", "Source/Network", "vodu", "vodm", "location",
                               "detail", "timeout", "SRC template: 'src'"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << " missing in\n" << output;
  }
  // GLib warnings do not change the exit status, so a zero status alone would miss them.
  for (const char* unwanted : {"CRITICAL", "WARNING", "assertion"}) {
    EXPECT_EQ(output.find(unwanted), std::string::npos) << unwanted << " in\n" << output;
  }
}

// An empty optional means that the parser must report the value as absent, not as zero.
struct DetailCase {
  const char* text;
  gst::Container container;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> frame_size;
};

// Caps are parsed by GStreamer, which must be set up first.
class StreamDetailTest : public ElementTest {};

TEST_F(StreamDetailTest, ReadsWhatTheTextGives) {
  using gst::Container;
  // The cases pin the parser's rules. Each field stands alone: `size=12x` is dropped while
  // `format=MP4` beside it still counts. A zero frame size, a negative size and a number too large
  // for 64 bits all count as absent. Everything after `path=` belongs to the path, so the `size=9`
  // and `frame_size=9` there are not read.
  const DetailCase cases[] = {
      {"format=MPEG-TS size=149084 frames=38 frame_size=3948 path=film.ts", Container::kMpegTs,
       149084, 3948},
      {"format=MP4 size=10 frames=1 frame_size=65536 path=a b=c.mp4", Container::kMp4, 10, 65536},
      {"format=MPEG-PS size=5", Container::kMpegPs, 5, std::nullopt},
      {"format=unknown frame_size=16", Container::kUnknown, std::nullopt, 16},
      {"format=MP4 size=12x frame_size=0", Container::kMp4, std::nullopt, std::nullopt},
      {"path=size=9 frame_size=9", Container::kUnknown, std::nullopt, std::nullopt},
      {"", Container::kUnknown, std::nullopt, std::nullopt},
      {"size=-1 frame_size=99999999999999999999999", Container::kUnknown, std::nullopt,
       std::nullopt},
  };
  for (const DetailCase& c : cases) {
    const gst::StreamDetail detail = gst::ParseStreamDetail(c.text);
    EXPECT_EQ(detail.container, c.container) << c.text;
    EXPECT_EQ(detail.size, c.size) << c.text;
    EXPECT_EQ(detail.frame_size, c.frame_size) << c.text;
  }
}

TEST_F(StreamDetailTest, NamesCapsForKnownContainersOnly) {
  EXPECT_STREQ(gst::ContainerCaps(gst::Container::kUnknown), nullptr);
  for (auto container : {gst::Container::kMpegTs, gst::Container::kMp4, gst::Container::kMpegPs}) {
    GstCaps* caps = gst_caps_from_string(gst::ContainerCaps(container));
    ASSERT_NE(caps, nullptr);
    // Fixed caps hold one structure without ranges or lists, which is what a pad needs to announce
    // an actual format.
    EXPECT_TRUE(gst_caps_is_fixed(caps));
    gst_caps_unref(caps);
  }
}

}  // namespace
}  // namespace halvic::gst_test
