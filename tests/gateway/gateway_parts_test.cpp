// The gateway's pure parts: Range headers against a size, the detail text, paths.
#include <gtest/gtest.h>

#include "tool/gateway/byte_range.h"
#include "tool/gateway/gateway.h"
#include "tool/gateway/request_path.h"
#include "tool/gateway/stream_facts.h"

namespace halvic::gateway {
namespace {

using Kind = RangeChoice::Kind;

TEST(ChooseRangeTest, ReadsOneRangeAgainstTheSize) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t last;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, Kind::kPart, 0, 99},
      {"bytes=1000-", 5000, Kind::kPart, 1000, 4999},
      {"bytes=-500", 5000, Kind::kPart, 4500, 4999},
      {"bytes=-5000", 100, Kind::kPart, 0, 99},
      {"bytes=10-99999", 100, Kind::kPart, 10, 99},
      {"bytes=99-99", 100, Kind::kPart, 99, 99},
      {"Bytes=1-2", 100, Kind::kPart, 1, 2},
      {"bytes= 1-2 ,", 100, Kind::kPart, 1, 2},  // empty list elements mean nothing
      {"bytes=100-", 100, Kind::kUnsatisfiable, 0, 0},
      {"bytes=150-200", 100, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-10", 0, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, Kind::kWhole, 0, 0},  // several ranges: the whole body
      {"bytes=5-3", 100, Kind::kWhole, 0, 0},      // an invalid range is ignored
      {"bytes=-", 100, Kind::kWhole, 0, 0},
      {"bytes=a-b", 100, Kind::kWhole, 0, 0},
      {"bytes=+1-2", 100, Kind::kWhole, 0, 0},
      {"bytes=1-2x", 100, Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 100, Kind::kWhole, 0, 0},
      {"items=0-5", 100, Kind::kWhole, 0, 0},
      {"bytes=", 100, Kind::kWhole, 0, 0},
      {"", 100, Kind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const RangeChoice choice = ChooseRange(c.header, c.size);
    EXPECT_EQ(choice.kind, c.kind);
    if (c.kind != Kind::kPart) continue;
    EXPECT_EQ(choice.first, c.first);
    EXPECT_EQ(choice.last, c.last);
    EXPECT_EQ(choice.length(), c.last - c.first + 1);
  }
}

TEST(StreamFactsTest, ReadsSizeFrameSizeAndTypeFromTheDetailText) {
  struct Case {
    std::string detail;
    const char* path;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> frame_size;
    const char* type;
  };
  const std::string cut_frame_size = std::string(240, 'x') + " size=9 frame_size=6";
  const Case cases[] = {
      {"format=MPEG-TS size=18800 frames=1 frame_size=65424 path=a.ts", "a.ts", 18800, 65424,
       "video/mp2t"},
      {"format=MP4 size=10 frames=1 frame_size=16 path=x", "x.ts", 10, 16, "video/mp4"},
      {"format=MPEG-PS size=10 frames=1 frame_size=16 path=x", "x", 10, 16, "video/mpeg"},
      {"format=unknown size=10 frames=1 frame_size=16 path=f.webm", "dir/f.WebM", 10, 16,
       "video/webm"},
      {"format=unknown size=10 frame_size=16", "noext", 10, 16, "application/octet-stream"},
      {"frame_size=16 size=10", "f.mkv", 10, 16, "video/x-matroska"},
      {"size=10", "f.mp4", 10, std::nullopt, "video/mp4"},  // no frame size: no byte seeking
      {"frame_size=16", "f", std::nullopt, std::nullopt, "application/octet-stream"},
      {"size=10 frame_size=0", "f", 10, std::nullopt, "application/octet-stream"},
      {"size=-1 frame_size=x16", "f", std::nullopt, std::nullopt, "application/octet-stream"},
      {"size=99999999999999999999 frame_size=16", "f", std::nullopt, std::nullopt,
       "application/octet-stream"},
      {"sizes=10 xframe_size=16", "f", std::nullopt, std::nullopt, "application/octet-stream"},
      {"", "dir.ts/file", std::nullopt, std::nullopt, "application/octet-stream"},
      // A 259-byte text may have been cut: its last word is not trusted.
      {cut_frame_size.substr(0, 259), "f", 9, std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const StreamFacts facts = ReadStreamFacts(c.detail, c.path);
    EXPECT_EQ(facts.size, c.size);
    EXPECT_EQ(facts.frame_size, c.frame_size);
    EXPECT_EQ(facts.content_type, c.type);
    EXPECT_EQ(facts.SeeksByBytes(), c.size.has_value() && c.frame_size.has_value());
  }
}

TEST(RequestPathTest, RefusesControlCharactersAndDotDotComponents) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/film.ts", "film.ts"},
      {"/dir/sub/film.ts", "dir/sub/film.ts"},
      {"//film.ts", "film.ts"},
      {"/", ""},
      {"/a..b/..c/d..", "a..b/..c/d.."},
      {"/name with spaces/ünï.mp4", "name with spaces/ünï.mp4"},
      {"/..", std::nullopt},
      {"/../film.ts", std::nullopt},
      {"/dir/../film.ts", std::nullopt},
      {"/dir/..", std::nullopt},
      {"/dir\\..\\film.ts", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\nb", std::nullopt},
      {"/a\rb", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const auto& [http, upstream] : cases) {
    SCOPED_TRACE(Printable(http));
    EXPECT_EQ(UpstreamPath(http), upstream);
  }
}

TEST(RequestPathTest, EscapesForLogsUrlsAndHtml) {
  EXPECT_EQ(Printable("/a b\n%\x01ok"), "/a%20b%0A%25%01ok");
  EXPECT_EQ(UrlEncodedPath("dir/a b&c?.mp4"), "dir/a%20b%26c%3F.mp4");
  EXPECT_EQ(UrlEncodedPath("\xC3\xBC~-_."), "%C3%BC~-_.");
  EXPECT_EQ(HtmlEscaped("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(UpstreamBaseTest, TakesVoduHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"vodu://127.0.0.1:9000", "vodu://127.0.0.1:9000"},
      {"vodu://127.0.0.1:9000/", "vodu://127.0.0.1:9000"},
      {"vodu://host", "vodu://host"},
      {"vodu://", ""},
      {"vodu://host/dir", ""},
      {"http://host:9000", ""},
      {"", ""},
  };
  for (const auto& [upstream, base] : cases) {
    SCOPED_TRACE(upstream);
    EXPECT_EQ(UpstreamBase(upstream), base);
  }
}

}  // namespace
}  // namespace halvic::gateway
