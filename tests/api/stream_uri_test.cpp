// The stream URI taken apart: what the flat query cannot show through a server on an
// ephemeral port (the default port, an empty host, ports refused and taken).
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
      {"vodu:///a.ts", "", "9000", "a.ts"},
      {"vodu://10.1.2.3/dir/a.ts?x=1", "10.1.2.3", "9000", "dir/a.ts?x=1"},
      {"vodu://h/p", "h", "9000", "p"},
      {"vodm://h/p", "h", "9000", "p"},
      {"vodu://h:9/%41/#/?", "h", "9", "%41/#/?"},
      // A port is one to five digits for 1 to 65535, leading zeros and all; it stays text.
      {"vodu://h:1/a", "h", "1", "a"},
      {"vodu://h:65535/a", "h", "65535", "a"},
      {"vodu://h:09000/a", "h", "09000", "a"},
      {"vodu://h:00001/a", "h", "00001", "a"},
      {"vodu://:9000/a.ts", "", "9000", "a.ts"},
      {"vodu://[::1]:08080/a", "::1", "08080", "a"},
      {"vodu://localhost:9000/film.ts", "localhost", "9000", "film.ts"},
      {"vodu://[::1]:9000/film.ts", "::1", "9000", "film.ts"},
      {"vodm://[::1]/film.ts", "::1", "9000", "film.ts"},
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
      // Ports that could only be read as some other port than the one written.
      "vodu://10.1.2.3:/a.ts",
      "vodu://:/a.ts",
      "vodu://h:0/a",
      "vodu://h:00000/a",
      "vodu://h:65536/a",
      "vodu://h:70000/a",
      "vodu://h:99999/a",
      "vodu://h:4294967297/a",
      "vodu://h:009000/a",  // six digits
      "vodu://h:x/a",
      "vodu://h:x9/a",
      "vodu://h:9x/a",
      "vodu://h:-1/a",
      "vodu://h:+80/a",
      "vodu://h: 80/a",
      "vodu://h:80 /a",
      "vodu://h:0x50/a",
      "vodu://10.1.2.3:1:2/a.ts",
      "vodm://h::9000/a",
      "vodu://[::1]:/a",
      "vodu://[::1]:0/a",
      "vodu://[::1]:70000/a",
      "vodu://[::1]:1:2/a",
  };
  for (const char* uri : cases) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(ParseStreamUri(uri).has_value());
  }
  EXPECT_FALSE(ParseStreamUri(nullptr).has_value());
}

// What the open refuses for its port alone: a stream URI that is wrong only there.
TEST(StreamUri, InvalidPortIsToldApartFromOtherFaults) {
  const struct {
    const char* uri;
    bool invalid_port;
  } cases[] = {
      {"vodu://127.0.0.1:70000/a", true},
      {"vodu://127.0.0.1:x/a", true},
      {"vodu://127.0.0.1:0/a", true},
      {"vodu://127.0.0.1:/a", true},
      {"vodm://[::1]:1:2/a", true},
      {"vodu://127.0.0.1:9000/a", false},
      {"vodu://127.0.0.1/a", false},
      {"vodu://127.0.0.1:70000/", false},  // no path either
      {"http://h:70000/a", false},
      {"vodu://[::1/a", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri == nullptr ? "(null)" : c.uri);
    EXPECT_EQ(NamesInvalidPort(c.uri), c.invalid_port);
  }
}

}  // namespace
}  // namespace halvic
