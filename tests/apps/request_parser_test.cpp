// Requests cut out of a client's bytes however they are split, and paths checked against the
// served directory's forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/path_guard.h"
#include "server/request_parser.h"

namespace halvic::server {
namespace {

// A request is the five-byte magic, one type byte and the text, with no length and no end mark.
// Req('\x04') is therefore six bytes, and a path runs on until something after it shows where it
// stops.
std::string Req(char type, const std::string& text = {}) {
  return std::string("Phyde") + type + text;
}

std::string Describe(const Request& r) {
  // The type is printed as a number, and a marker stands in for an over-long text, so the expected
  // lists don't depend on what `text` holds in that case.
  return std::to_string(int{r.type}) + ":" + (r.too_long ? "<too long>" : r.text);
}

// Feeds the chunks one by one; after each, takes every request the parser gives without
// settling; at the end settles once.
std::vector<std::string> Parse(const std::vector<std::string>& chunks) {
  RequestParser parser;
  std::vector<std::string> out;
  const auto drain = [&](bool settled) {
    // The bound turns a parser that keeps returning steps without using up its input into a test
    // failure instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
      const auto step = parser.Next(settled);
      if (step.kind == RequestParser::Kind::kNeedMore) return;
      // A step of any other kind is neither recorded nor taken as the end; the loop just asks
      // again.
      if (step.kind == RequestParser::Kind::kRequest) out.push_back(Describe(step.request));
    }
    ADD_FAILURE() << "the parser does not come to rest";
  };
  for (const auto& chunk : chunks) {
    parser.Append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    drain(false);
  }
  // This call releases a last path with nothing behind it. In "path cut" the unsettled call after
  // "fil" must give nothing, or the result would be two pieces.
  drain(true);
  // Four is the length of "Phyd", the longest start of the magic that isn't yet a whole one.
  EXPECT_LE(parser.Buffered(), 4U) << "more than a partial magic left over";
  return out;
}

TEST(RequestParserTest, RequestsAreCutAtTheNextMagicOrTheSettledEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  const std::string seek = Req('\x05', "0000000042");
  // Literals are split after some type bytes because a hex escape takes every hex digit that
  // follows: "\x01a" would be the single byte 0x1a. In "garbage dropped" the trailing bytes stay
  // in the path, as only a magic or settling ends it. The over-long path in pieces, 7000 bytes in
  // all, must be reported once.
  const Case cases[] = {
      {"info alone", {Req('\x01', "films/a.ts")}, {"1:films/a.ts"}},
      {"empty path", {Req('\x01')}, {"1:"}},
      {"magic cut",
       {"Ph",
        "yde\x01"
        "a.ts"},
       {"1:a.ts"}},
      {"type cut off",
       {"Phyde",
        "\x02"
        "a.ts"},
       {"2:a.ts"}},
      {"path cut", {Req('\x01', "fil"), "ms/a.ts"}, {"1:films/a.ts"}},
      {"several in one",
       {Req('\x01', "a") + Req('\x02', "/h:1/a") + seek + Req('\x04')},
       {"1:a", "2:/h:1/a", "5:0000000042", "4:"}},
      {"next magic cut", {Req('\x01', "a") + "Phy", "de\x04"}, {"1:a", "4:"}},
      {"seek digits cut",
       {"Phyde\x05"
        "00000",
        "00042"},
       {"5:0000000042"}},
      {"seek then at once more", {seek + Req('\x04')}, {"5:0000000042", "4:"}},
      {"frames need no wait", {Req('\x04'), Req('\x04')}, {"4:", "4:"}},
      {"garbage dropped", {"xyz" + Req('\x01', "a") + "\x01\x02"}, {"1:a\x01\x02"}},
      {"only garbage", {"no request here at all"}, {}},
      {"unknown type kept as its type", {Req('\x03', "zz") + Req('\x01', "b")}, {"3:", "1:b"}},
      {"over-long path",
       {Req('\x01', std::string(2000, 'p')) + Req('\x01', "b")},
       {"1:<too long>", "1:b"}},
      {"over-long path arriving in pieces",
       {Req('\x01', std::string(1000, 'p')), std::string(1000, 'p'), std::string(5000, 'q'),
        Req('\x01', "b")},
       {"1:<too long>", "1:b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.chunks), c.expected) << c.name;
  }
}

TEST(RequestParserTest, AnUnsettledPathWaitsAndSaysSo) {
  RequestParser parser;
  const std::string bytes = Req('\x01', "a.ts");
  parser.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto waiting = parser.Next(false);
  EXPECT_EQ(waiting.kind, RequestParser::Kind::kNeedMore);
  EXPECT_TRUE(waiting.waiting_for_path);
  // The unsettled call must leave the path in the buffer, since this one still has to return it
  // whole.
  const auto settled = parser.Next(true);
  ASSERT_EQ(settled.kind, RequestParser::Kind::kRequest);
  EXPECT_EQ(settled.request.text, "a.ts");
}

TEST(PathGuardTest, OpenTextsComeAsAPathOrAsTheRestOfAUri) {
  // After a leading slash, everything up to the next slash is dropped along with that one slash.
  // "/h:1//abs" thus keeps its second slash, and "/host-only", with no further slash, leaves
  // nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"films/a.ts", "films/a.ts"},
      {"/127.0.0.1:9000/films/a.ts", "films/a.ts"},
      {"/10.1.2.3/a.ts", "a.ts"},
      {"/[::1]:9000/films/a.ts", "films/a.ts"},  // an IPv6 authority
      {"/localhost:9000/a.ts", "a.ts"},
      {"//etc/passwd", "etc/passwd"},  // an empty authority: still relative to the directory
      {"/host-only", ""},
      {"/h:1//abs", "/abs"},  // stays absolute, and is refused as such
      {"", ""},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(OpenPath(text), path) << text;
}

}  // namespace
}  // namespace halvic::server
