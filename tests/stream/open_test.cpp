// Opening a stream and what a host may hand the functions: every failure of the open with its
// code, null handles and arguments, the stats struct of any size, and the result-code table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "api/client_fixture.h"
#include "halvic_results.h"
#include "stream/fake_vod_server.h"
#include "stream/stream_support.h"

namespace halvic::test {
namespace {

using SeekReplies = FakeVodServer::SeekReplies;

TEST(StreamOpen, EachFailureHasItsCode) {
  FakeVodServer server({PatternContent(5000), 1000, 4, SeekReplies::kPrompt, {}});
  ASSERT_TRUE(server.ok());
  ScriptedServer silent;  // answers nothing
  ASSERT_TRUE(silent.ok());
  const std::string unused = "vodu://127.0.0.1:" + std::to_string(UnusedPort()) + "/a";
  const struct {
    std::string uri;
    std::int32_t code;
  } cases[] = {
      {server.Uri("missing.bin"), ERR_INVALID_PARAM},
      {server.Uri("full.bin"), ERR_SERVER_FULL},
      {silent.Uri("a.bin"), ERR_TIMEOUT},
      {unused, ERR_CONNECT},
      {"http://127.0.0.1/a.bin", ERR_INVALID_URI},
      {"vodu://", ERR_INVALID_URI},
      {"vodu://127.0.0.1:9000/", ERR_INVALID_URI},
      {"", ERR_INVALID_URI},
      // A port that is no number from 1 to 65535 is a bad URI, not a failed connection.
      {"vodu://127.0.0.1:70000/a", ERR_INVALID_URI},
      {"vodu://127.0.0.1:x/a", ERR_INVALID_URI},
      {"vodu://127.0.0.1:0/a", ERR_INVALID_URI},
      {"vodu://127.0.0.1:/a", ERR_INVALID_URI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::int32_t code = -1;
    EXPECT_EQ(Halvic_StreamOpen(c.uri.c_str(), 1000, &code), nullptr);
    EXPECT_EQ(code, c.code);
    // The code pointer may be null.
    EXPECT_EQ(Halvic_StreamOpen(c.uri.c_str(), 1000, nullptr), nullptr);
  }
  std::int32_t code = -1;
  EXPECT_EQ(Halvic_StreamOpen(nullptr, 0, &code), nullptr);
  EXPECT_EQ(code, ERR_INVALID_URI);
  EXPECT_NE(OpenStream(server.Uri(), 2000, &code), nullptr);
  EXPECT_EQ(code, ERR_OK);
}

// The library waits a fixed second for each reply; the open asks again while its own time-out
// lasts, and cannot give up sooner than that one wait.
TEST(StreamOpen, UnansweredOpenLastsItsTimeOut) {
  constexpr std::int64_t kLibraryWait = 1000;
  ScriptedServer silent;  // answers nothing
  ASSERT_TRUE(silent.ok());
  const struct {
    std::int32_t timeout_ms;
    std::int64_t least_ms;
    std::int64_t most_ms;
  } cases[] = {
      {300, kLibraryWait - 100, 2 * kLibraryWait + 1500},
      {3000, 3000 - 50, 3000 + kLibraryWait + 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    const std::size_t before = silent.loopback().ConnectionCount();
    const Stopwatch watch;
    std::int32_t code = -1;
    EXPECT_EQ(Halvic_StreamOpen(silent.Uri("a.bin").c_str(), c.timeout_ms, &code), nullptr);
    const std::int64_t took = watch.ElapsedMs();
    EXPECT_EQ(code, ERR_TIMEOUT);
    EXPECT_GE(took, c.least_ms);
    EXPECT_LE(took, c.most_ms);
    EXPECT_GE(silent.loopback().ConnectionCount(), before + 1);
  }
}

// A server that lets the first query go unanswered and answers the second: the open succeeds
// within its time-out, and the late reply the first would have had cannot confuse it.
TEST(StreamOpen, SecondQueryAnsweredOpensTheStream) {
  const std::string detail = "format=unknown size=3 frames=1 frame_size=3 path=a.bin";
  std::atomic<int> queries{0};
  ScriptedServer server(
      [&](LoopbackServer::Connection&, std::uint8_t type, std::string_view) -> Segments {
        if (type == kFileInfoRequest) {
          if (queries.fetch_add(1) == 0) return {};
          return {FileInfo(detail)};
        }
        if (type == kOpenRequest) return {HeaderOnly(2)};
        return {};
      },
      milliseconds(20));
  ASSERT_TRUE(server.ok());
  const Stopwatch watch;
  std::int32_t code = -1;
  StreamPtr stream = OpenStream(server.Uri("a.bin"), 5000, &code);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(code, ERR_OK);
  EXPECT_GE(watch.ElapsedMs(), 900);
  // Asked again on the same client, which renews its connection for want of the first reply:
  // the second query, on the fresh connection, is answered and taken.
  EXPECT_EQ(queries.load(), 2);
  EXPECT_EQ(server.loopback().ConnectionCount(), 2u);
  EXPECT_STREQ(Halvic_StreamDetail(stream.get()), detail.c_str());
  EXPECT_EQ(Halvic_StreamSize(stream.get()), 3);

  // With a time-out of one library wait the same server is not asked twice.
  queries = 0;
  EXPECT_EQ(Halvic_StreamOpen(server.Uri("a.bin").c_str(), 500, &code), nullptr);
  EXPECT_EQ(code, ERR_TIMEOUT);
  EXPECT_EQ(queries.load(), 1);
}

TEST(StreamOpen, NullHandlesAndArgumentsAreRefused) {
  char buffer[16];
  std::uint32_t got = 7;
  EXPECT_EQ(Halvic_StreamRead(nullptr, buffer, sizeof buffer, &got), ERR_INVALID_PARAM);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Halvic_StreamSeek(nullptr, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(Halvic_StreamTell(nullptr), 0u);
  EXPECT_EQ(Halvic_StreamSize(nullptr), -1);
  EXPECT_EQ(Halvic_StreamDetail(nullptr), nullptr);
  Halvic_StreamStats stats{};
  stats.size = sizeof stats;
  EXPECT_EQ(Halvic_StreamGetStats(nullptr, &stats), ERR_INVALID_PARAM);
  Halvic_StreamClose(nullptr);

  FakeVodServer server({PatternContent(5000), 1000, 4, SeekReplies::kPrompt, {}});
  ASSERT_TRUE(server.ok());
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Halvic_StreamRead(stream.get(), nullptr, 16, &got), ERR_INVALID_PARAM);
  EXPECT_EQ(Halvic_StreamRead(stream.get(), buffer, sizeof buffer, nullptr), ERR_INVALID_PARAM);
  // A read of nothing would give *got 0, which means the end: refused.
  EXPECT_EQ(Halvic_StreamRead(stream.get(), buffer, 0, &got), ERR_INVALID_PARAM);
  EXPECT_EQ(Halvic_StreamGetStats(stream.get(), nullptr), ERR_INVALID_PARAM);
  // The stream is untouched by all that.
  EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, PatternContent(5000)));
}

TEST(StreamOpen, StatsFillAsMuchAsTheCallerKnows) {
  FakeVodServer server({PatternContent(5000), 1000, 4, SeekReplies::kPrompt, {}});
  ASSERT_TRUE(server.ok());
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ReadToEnd(stream.get(), 1000).bytes.size(), 5000u);
  ASSERT_EQ(Halvic_StreamSeek(stream.get(), 2500), ERR_OK);

  Halvic_StreamStats full{};
  full.size = sizeof full;
  ASSERT_EQ(Halvic_StreamGetStats(stream.get(), &full), ERR_OK);
  EXPECT_EQ(full.size, sizeof full);
  EXPECT_EQ(full.reserved, 0u);
  EXPECT_EQ(full.bytes, 5000u);
  EXPECT_EQ(full.frames, 5u);
  EXPECT_GE(full.batches, 2u);
  EXPECT_EQ(full.seeks, 1u);
  EXPECT_EQ(full.reconnects, 0u);
  EXPECT_EQ(full.stalls, 0u);
  EXPECT_GT(full.last_seek_ms, 0.0);

  // A caller that knows only the first fields gets those, and nothing past them is written.
  struct Short {
    std::uint32_t size;
    std::uint32_t reserved;
    std::uint64_t bytes;
    std::uint64_t guard;
  } brief{};
  brief.size = 16;
  brief.guard = 0x5A5A5A5A5A5A5A5Aull;
  ASSERT_EQ(Halvic_StreamGetStats(stream.get(), reinterpret_cast<Halvic_StreamStats*>(&brief)),
            ERR_OK);
  EXPECT_EQ(brief.size, 16u);
  EXPECT_EQ(brief.bytes, 5000u);
  EXPECT_EQ(brief.guard, 0x5A5A5A5A5A5A5A5Aull);

  // One that knows a longer struct is told how much was filled.
  struct Longer {
    Halvic_StreamStats known;
    std::uint64_t later;
  } longer{};
  longer.known.size = sizeof longer;
  longer.later = 77;
  ASSERT_EQ(Halvic_StreamGetStats(stream.get(), &longer.known), ERR_OK);
  EXPECT_EQ(longer.known.size, sizeof(Halvic_StreamStats));
  EXPECT_EQ(longer.later, 77u);

  Halvic_StreamStats tiny{};
  tiny.size = 3;
  EXPECT_EQ(Halvic_StreamGetStats(stream.get(), &tiny), ERR_INVALID_PARAM);
}

TEST(StreamResults, NamesKindsAndDescriptionsComeFromTheTable) {
  struct Row {
    std::int32_t code;
    const char* name;
    std::int32_t kind;
    const char* english;
  };
#define HALVIC_TEST_ROW(code, name, kind, http, english) Row{code, #name, kind, english},
  const Row rows[] = {HALVIC_RESULT_CODES(HALVIC_TEST_ROW)};
#undef HALVIC_TEST_ROW
  EXPECT_EQ(std::size(rows), 7u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(Halvic_StreamResultName(row.code), row.name);
    EXPECT_EQ(Halvic_StreamResultKind(row.code), row.kind);
    EXPECT_STREQ(Halvic_StreamResultDescription(row.code), row.english);
    // The same text every time.
    EXPECT_EQ(Halvic_StreamResultName(row.code), Halvic_StreamResultName(row.code));
  }
  EXPECT_STREQ(Halvic_StreamResultName(ERR_TIMEOUT), "ERR_TIMEOUT");
  EXPECT_EQ(Halvic_StreamResultKind(ERR_INVALID_PARAM), HALVIC_KIND_NOT_FOUND);
  EXPECT_EQ(Halvic_StreamResultKind(ERR_NO_PORT), HALVIC_KIND_CONNECT);
  for (const std::int32_t unknown : {6, 7, 9, -1, -999999, 1000}) {
    SCOPED_TRACE(unknown);
    EXPECT_STREQ(Halvic_StreamResultName(unknown), "");
    EXPECT_EQ(Halvic_StreamResultKind(unknown), HALVIC_KIND_OTHER);
    EXPECT_STREQ(Halvic_StreamResultDescription(unknown), "unknown result code");
  }
}

}  // namespace
}  // namespace halvic::test
