// The stream URI taken apart: what the flat query cannot show through a server on an
// ephemeral port (the default port, an empty host or port text).
#include "api/stream_uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvic {
namespace {

TEST(StreamUri, PartsOfAcceptedUris) {
  struct Case {
    const char* uri;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"vodu://10.1.2.3/films/a.mp4", "10.1.2.3", "9000", "films/a.mp4"},
      {"vodm://10.1.2.3:9100/live/ch1", "10.1.2.3", "9100", "live/ch1"},
      {"vodu://10.1.2.3:/a.ts", "10.1.2.3", "", "a.ts"},
      {"vodu:///a.ts", "", "9000", "a.ts"},
      {"vodu://:/a.ts", "", "", "a.ts"},
      {"vodu://10.1.2.3:1:2/a.ts", "10.1.2.3", "1:2", "a.ts"},
      {"vodu://10.1.2.3/dir/a.ts?x=1", "10.1.2.3", "9000", "dir/a.ts?x=1"},
      {"vodu://h/p", "h", "9000", "p"},
      {"vodm://h/p", "h", "9000", "p"},
      {"vodu://h:x9/%41/#/?", "h", "x9", "%41/#/?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::optional<StreamUri> parts = ParseStreamUri(c.uri);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
  }
}

TEST(StreamUri, RefusedUris) {
  const char* cases[] = {
      "vodu://10.1.2.3",
      "vodu://10.1.2.3/",
      "VODU://10.1.2.3/a.ts",
      "rtsp://10.1.2.3/a.ts",
      "vodu:/",
      "vodu://",
      "",
      "vodu:/10.1.2.3/a.ts",
      "Vodm://h/p",
      "vodx://h/p",
  };
  for (const char* uri : cases) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(ParseStreamUri(uri).has_value());
  }
  EXPECT_FALSE(ParseStreamUri(nullptr).has_value());
}

}  // namespace
}  // namespace halvic
