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
      {"vodu://localhost:9000/film.ts", "localhost", "9000", "film.ts"},
      {"vodu://[::1]:9000/film.ts", "::1", "9000", "film.ts"},
      {"vodm://[::1]/film.ts", "::1", "9000", "film.ts"},
      {"vodu://[::1]:/a", "::1", "", "a"},
      {"vodu://[::1]:1:2/a", "::1", "1:2", "a"},
      {"vodu://[::]/a", "::", "9000", "a"},
      {"vodu://[1::]/a", "1::", "9000", "a"},
      {"vodu://[2001:DB8:0:0:8:800:200C:417A]/a", "2001:DB8:0:0:8:800:200C:417A", "9000", "a"},
      {"vodu://[fe80::1:2:3:4:5:6]/a", "fe80::1:2:3:4:5:6", "9000", "a"},
      {"vodu://[::ffff:192.0.2.1]:7/a", "::ffff:192.0.2.1", "7", "a"},
      {"vodu://[1:2:3:4:5:6:1.2.3.4]/a", "1:2:3:4:5:6:1.2.3.4", "9000", "a"},
      {"vodu://[::1]/x/[y]", "::1", "9000", "x/[y]"},  // the path keeps its brackets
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
      "vodu://[::1/a.ts",
      "vodu://::1]/a.ts",
      "vodu://[]/a",
      "vodu://[::1]x/a",
      "vodu://[::1]]/a",
      "vodu://[[::1]]/a",
      "vodu://[127.0.0.1]/a",
      "vodu://[localhost]/a",
      "vodu://[1:2:3:4:5:6:7:8:9]/a",
      "vodu://[1:2:3:4:5:6:7]/a",  // seven groups and no gap
      "vodu://[1::2::3]/a",
      "vodu://[:::1]/a",
      "vodu://[:1]/a",
      "vodu://[1:]/a",
      "vodu://[12345::1]/a",
      "vodu://[::g]/a",
      "vodu://[::1%25lo]/a",
      "vodu://[::1.2.3]/a",
      "vodu://[::1.2.3.256]/a",
      "vodu://[::1.2.3.4:5]/a",
      "vodu://[1:2:3:4:5:6:7:1.2.3.4]/a",  // nine groups' worth
      "vodu://local[host]/a",
      "vodu://h:90]/a",
      "vodu://h:[::1]/a",
  };
  for (const char* uri : cases) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(ParseStreamUri(uri).has_value());
  }
  EXPECT_FALSE(ParseStreamUri(nullptr).has_value());
}

}  // namespace
}  // namespace halvic
