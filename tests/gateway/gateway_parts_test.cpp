// The gateway's pure parts: Range headers against a size, the detail text, paths.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>

#include "tool/gateway/byte_range.h"
#include "tool/gateway/cache_validators.h"
#include "tool/gateway/gateway.h"
#include "tool/gateway/request_head.h"
#include "tool/gateway/request_path.h"
#include "tool/gateway/stream_answer.h"
#include "tool/gateway/stream_facts.h"

namespace halvic::gateway {
namespace {

using Kind = RangeChoice::Kind;

// ChooseRange sorts a header into three outcomes: one satisfiable range gives kPart with inclusive
// bounds, a well-formed range that selects no byte gives kUnsatisfiable, and anything it can't
// use, including a header with several ranges, gives kWhole, as if no range had been asked for.
TEST(ChooseRangeTest, ReadsOneRangeAgainstTheSize) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t last;
  };
  // An open end runs to size - 1, so 1000- of 5000 ends at 4999. A suffix counts back from the
  // end, so -500 of 5000 starts at 5000 - 500 = 4500, and a suffix longer than the file starts at
  // 0. An end past the file is cut to the last byte, but a start at or past the size is
  // unsatisfiable. The twenty-digit start doesn't fit in 64 bits and counts as invalid, not as
  // past the end.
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
    // The bounds mean something only for a part; the zeros in the other rows are fillers and are
    // not compared.
    if (c.kind != Kind::kPart) continue;
    EXPECT_EQ(choice.first, c.first);
    EXPECT_EQ(choice.last, c.last);
    // Both ends are inclusive, hence the + 1: 0-99 is 100 bytes and 99-99 is one byte.
    EXPECT_EQ(choice.length(), c.last - c.first + 1);
  }
}

// The detail text is a list of key=value words in no fixed order. Size and frame size come from it
// alone, while the content type comes from the format word first and from the extension of the
// path argument when the format is unknown or absent.
TEST(StreamFactsTest, ReadsSizeFrameSizeAndTypeFromTheDetailText) {
  struct Case {
    std::string detail;
    const char* path;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> frame_size;
    const char* type;
  };
  // The text is 240 + 7 + 13 = 260 characters. Keeping the first 259 takes off the final 6, so
  // frame_size has lost its digit while size=9, further left, is still complete.
  const std::string cut_frame_size = std::string(240, 'x') + " size=9 frame_size=6";
  // MP4 with x.ts gives video/mp4, so a known format beats the extension, and f.WebM shows that
  // case doesn't matter. A dot in a directory name, as in dir.ts/file, is no extension. Keys match
  // as whole words, so sizes= is not size=. A frame size is dropped when it is zero or when no
  // valid size stands beside it; a negative or overflowing number counts as absent.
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
    // Byte seeking needs both numbers: the size to resolve a range and the frame size to turn a
    // byte offset into a frame.
    EXPECT_EQ(facts.SeeksByBytes(), c.size.has_value() && c.frame_size.has_value());
  }
}

// UpstreamPath strips the leading slashes and otherwise returns the path unchanged, or nullopt to
// refuse it. The root gives an empty string, which is an accepted path, so callers must test for
// nullopt and not for emptiness.
TEST(RequestPathTest, RefusesControlCharactersAndDotDotComponents) {
  // Two dots are refused only as a whole component: a..b, ..c and d.. pass, while a .. set off by
  // slashes or backslashes does not. The NUL row gives its length, 4, because a plain literal
  // would end at the NUL and test /a instead.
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
    // Some of these paths hold NULs and line breaks, so the trace shows them escaped.
    SCOPED_TRACE(Printable(http));
    EXPECT_EQ(UpstreamPath(http), upstream);
  }
}

// Three escapes for three places. Printable also escapes the percent sign itself, so an escape in
// its output can't be confused with the same characters in the input.
TEST(RequestPathTest, EscapesForLogsUrlsAndHtml) {
  EXPECT_EQ(Printable("/a b\n%\x01ok"), "/a%20b%0A%25%01ok");
  // Slashes stay as separators, but & and ? are escaped, since a bare ? would start the query.
  // Encoding goes byte by byte, so one two-byte UTF-8 letter becomes two escapes.
  EXPECT_EQ(UrlEncodedPath("dir/a b&c?.mp4"), "dir/a%20b%26c%3F.mp4");
  EXPECT_EQ(UrlEncodedPath("\xC3\xBC~-_."), "%C3%BC~-_.");
  // The ampersand has to be escaped before the other characters or in the same pass; otherwise the
  // & of &lt; would be escaped a second time.
  EXPECT_EQ(HtmlEscaped("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Decoding can produce what UpstreamPath refuses: %2e%2E becomes .. and %00 becomes a real NUL.
// The path check therefore has to see the decoded text, not the raw one. A plus sign stays a plus,
// because turning it into a space belongs to form data and not to paths.
TEST(RequestPathTest, DecodesPercentEscapesAndRefusesBrokenOnes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a%20b", "/a b"},
      {"/%2e%2E", "/.."},
      {"/a+b", "/a+b"},
      {"/%C3%BC", "/\xC3\xBC"},
      {"/a%00b", std::string("/a\0b", 4)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
      {"", ""},
  };
  for (const auto& [raw, decoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(PercentDecoded(raw), decoded);
  }
}

TEST(RequestHeadTest, RefusesBodiesLengthConflictsFieldFloodsAndOtherMethods) {
  namespace http = boost::beast::http;
  struct Case {
    const char* name;
    http::verb method;
    std::vector<std::pair<std::string, std::string>> fields;
    // Zero means the request is accepted; other values are the HTTP status to answer with.
    int status;
    // Whether the connection must end after the answer. Body bytes left unread would otherwise be
    // taken for the start of the next request.
    bool close;
  };
  std::vector<std::pair<std::string, std::string>> many;
  // The bound is inclusive, so this makes 101 fields, X-0 to X-100, with distinct names and no
  // length or encoding among them that could cause another refusal.
  for (int i = 0; i <= 100; ++i) many.emplace_back("X-" + std::to_string(i), "a");
  // A single length of 0 means no body and passes, but two lengths are a conflict even when both
  // are 0. A length beside chunked is also 400, where either alone gives 413 for a body. The
  // method decides before the body does: POST with a body is 405, and the body only adds the
  // close.
  const Case cases[] = {
      {"plain GET", http::verb::get, {{"Host", "x"}}, 0, false},
      {"HEAD with an empty length", http::verb::head, {{"Content-Length", "0"}}, 0, false},
      {"GET with a body", http::verb::get, {{"Content-Length", "5"}}, 413, true},
      {"GET chunked", http::verb::get, {{"Transfer-Encoding", "chunked"}}, 413, true},
      {"two lengths",
       http::verb::get,
       {{"Content-Length", "0"}, {"Content-Length", "0"}},
       400,
       true},
      {"a length list", http::verb::get, {{"Content-Length", "5, 5"}}, 400, true},
      {"length and chunked",
       http::verb::get,
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       400,
       true},
      {"101 fields", http::verb::get, many, 431, true},
      {"POST", http::verb::post, {}, 405, false},
      {"POST with a body", http::verb::post, {{"Content-Length", "5"}}, 405, true},
      {"TRACE", http::verb::trace, {}, 405, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> head;
    head.method(c.method);
    // insert keeps both fields of the same name, where set would replace the first and the
    // two-lengths row would test nothing.
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    const HeadVerdict verdict = CheckHead(head);
    EXPECT_EQ(verdict.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(verdict.close, c.close);
    }
    // The allow flag goes with 405 alone, the status for which HTTP requires an Allow header.
    EXPECT_EQ(verdict.allow, c.status == 405);
  }
  // The same header_limit error gives 414 or 431 depending on the second argument, so callers must
  // pass it correctly; a malformed field gives 400.
  EXPECT_EQ(VerdictForParseError(http::error::header_limit, false).status, 414);
  EXPECT_EQ(VerdictForParseError(http::error::header_limit, true).status, 431);
  EXPECT_EQ(VerdictForParseError(http::error::bad_field, true).status, 400);
}

// The tag is a function of path and detail text: equal input repeats it, and another path or an
// added mtime word changes it.
TEST(CacheValidatorsTest, TagsDatesAndTheirChecks) {
  const StreamFacts facts = ReadStreamFacts("format=MP4 size=10 frames=1 frame_size=16", "a.mp4");
  const std::string tag = StrongEtag("a.mp4", facts, "format=MP4 size=10 frames=1 frame_size=16");
  EXPECT_EQ(tag, StrongEtag("a.mp4", facts, "format=MP4 size=10 frames=1 frame_size=16"));
  EXPECT_NE(tag, StrongEtag("b.mp4", facts, "format=MP4 size=10 frames=1 frame_size=16"));
  EXPECT_NE(tag, StrongEtag("a.mp4", facts, "format=MP4 size=10 frames=1 frame_size=16 mtime=5"));
  EXPECT_EQ(HttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  // If-Range needs a strong match, so a W/ prefix fails although the rest is equal. A date must
  // equal the stream's own, and an empty one, meaning no known date, matches nothing.
  EXPECT_TRUE(IfRangeMatches(tag, tag, ""));
  EXPECT_TRUE(IfRangeMatches(" " + tag + " ", tag, ""));
  EXPECT_FALSE(IfRangeMatches("W/" + tag, tag, ""));
  EXPECT_FALSE(IfRangeMatches("\"x\"", tag, date));
  EXPECT_TRUE(IfRangeMatches(date, tag, date));
  EXPECT_FALSE(IfRangeMatches(date, tag, ""));
  EXPECT_FALSE(IfRangeMatches("", tag, date));
  // If-None-Match compares weakly: here the W/ form does match, as do a list that contains the tag
  // and the star.
  EXPECT_TRUE(NoneMatches("\"x\", " + tag, tag));
  EXPECT_TRUE(NoneMatches("W/" + tag, tag));
  EXPECT_TRUE(NoneMatches("*", tag));
  EXPECT_FALSE(NoneMatches("\"x\"", tag));
}

TEST(StreamAnswerTest, PlansStatusesRangesAndCacheHeaders) {
  const StreamFacts seekable = ReadStreamFacts("size=1000 frame_size=100", "f");
  const StreamFacts sizeless = ReadStreamFacts("format=MPEG-TS", "live");
  const std::string tag = "\"t\"";
  struct Case {
    const char* name;
    const StreamFacts* facts;
    // Each header is a text followed by a flag for its presence, in the order Range, If-Range,
    // If-None-Match. The flag tells an absent header from an empty one.
    StreamRequest request;
    int status;
    std::uint64_t first;
    // nullopt means the length is unknown and the body runs to the stream's end; 0 means no stream
    // bytes are sent.
    std::optional<std::uint64_t> count;
  };
  // The conditions rank in order: a matching If-None-Match gives 304 even with a valid range, a
  // failed If-Range drops the range and gives the whole 200, and only then does the range decide
  // between 206 and 416. For 10-19 the count is 19 - 10 + 1 = 10. Without a size the range is
  // ignored.
  const Case cases[] = {
      {"whole", &seekable, {}, 200, 0, 1000},
      {"range", &seekable, {"bytes=10-19", true, {}, false, {}, false}, 206, 10, 10},
      {"past the end", &seekable, {"bytes=2000-", true, {}, false, {}, false}, 416, 0, 0},
      {"if-range matches", &seekable, {"bytes=10-19", true, tag, true, {}, false}, 206, 10, 10},
      {"if-range differs",
       &seekable,
       {"bytes=10-19", true, "\"u\"", true, {}, false},
       200,
       0,
       1000},
      {"not modified", &seekable, {"bytes=10-19", true, {}, false, tag, true}, 304, 0, 0},
      {"sizeless", &sizeless, {"bytes=10-19", true, {}, false, {}, false}, 200, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string etag = c.facts->size ? tag : "";
    const StreamPlan plan = PlanStream(c.request, *c.facts, etag, "", 60);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.first, c.first);
    EXPECT_EQ(plan.count, c.count);
    const auto header = [&](const char* name) -> std::optional<std::string> {
      for (const auto& [key, value] : plan.headers) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
    // The 60 passed to PlanStream comes back as max-age, on 304 and 416 as well; a stream without
    // a size is not to be stored.
    EXPECT_EQ(header("Cache-Control"), c.facts->size ? "public, max-age=60" : "no-store");
    EXPECT_EQ(header("ETag").has_value(), c.facts->size.has_value());
  }
}

// One trailing slash is dropped, but a path after the host, another scheme or a missing host gives
// an empty string, which callers must treat as a refusal.
TEST(UpstreamBaseTest, TakesVoduHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"vodu://127.0.0.1:9000", "vodu://127.0.0.1:9000"},
      {"vodu://127.0.0.1:9000/", "vodu://127.0.0.1:9000"},
      {"vodu://host", "vodu://host"},
      {"vodu://localhost:9000", "vodu://localhost:9000"},
      {"vodu://[::1]:9000/", "vodu://[::1]:9000"},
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

TEST(DefaultMaxConnectionsTest, LeavesDescriptorsForTheUpstreamClients) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t connections = DefaultMaxConnections(64);
  // The floor of 16 holds whatever the descriptor limit is.
  EXPECT_GE(connections, 16U);
  // The exact figure is checked only for a finite limit above 1000, well clear of the floor and of
  // unsigned wraparound. A limit of 1024 gives 1024 - 64 - 512 = 448.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 1000) {
    EXPECT_EQ(connections, static_cast<std::size_t>(limit.rlim_cur) - 64 - 8 * 64);
    EXPECT_LT(DefaultMaxConnections(100), connections);
  }
}

}  // namespace
}  // namespace halvic::gateway
