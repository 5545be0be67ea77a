// Servers that break the protocol's promises: frames nobody asked for, floods of one-byte
// frames, batches without a byte, a connection that ends mid-stream, silence. The stream keeps
// its memory bounded, never spins, and never reports a broken stream as its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/client_fixture.h"
#include "stream/fake_vod_server.h"
#include "stream/stream_support.h"
#include "support/process_probe.h"

namespace halvic::test {
namespace {

using SeekReplies = FakeVodServer::SeekReplies;
using std::chrono::seconds;

constexpr std::size_t kFrame = 1000;
constexpr std::size_t kMiB = std::size_t{1} << 20;

FakeVodServer::Options Film(std::size_t size, std::size_t frame = kFrame) {
  return {PatternContent(size, 3), frame, 4, SeekReplies::kPrompt, {}};
}

TEST(HostileServer, FramesNobodyAskedForAreDropped) {
  // After the stream's end the server sends 32 MiB of frames and batch ends unasked.
  const auto film = Film(9 * kFrame);
  FakeVodServer server(film);
  ASSERT_TRUE(server.ok());
  std::atomic<bool> flooded{false};
  server.OnBatch([&](LoopbackServer::Connection& connection, int request) {
    // Requests 0 to 2 bring the nine frames, request 3 the end.
    if (request != 3) return false;
    connection.Send(HeaderOnly(6));
    const std::string unasked = Message(4, std::string(32768, 'u')) + HeaderOnly(6);
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += unasked;
    for (int i = 0; i < 16; ++i) connection.Send(burst);
    flooded = true;
    return true;
  });
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  const std::size_t resident_before = ResidentBytes();
  EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, film.content));
  // The stream takes the flood off the connection (a stream that held it back would stop the
  // server's sending) without keeping it.
  ASSERT_TRUE(Eventually([&] { return flooded.load(); }, milliseconds(60000)));
  const std::size_t resident_after = ResidentBytes();
  if (kResidentMemoryTellsUsage && resident_before > 0 && resident_after > resident_before) {
    EXPECT_LT(resident_after - resident_before, 24 * kMiB);
  }
  std::uint32_t got = 1;
  char byte = 0;
  EXPECT_EQ(Halvic_StreamRead(stream.get(), &byte, 1, &got), ERR_OK);
  EXPECT_EQ(got, 0u);
  // The connection still serves: a seek on it reads exactly.
  ASSERT_EQ(Halvic_StreamSeek(stream.get(), 2 * kFrame + 5), ERR_OK);
  EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, film.content.substr(2 * kFrame + 5)));
}

TEST(HostileServer, AFloodOfOneByteFramesHoldsTheServerBack) {
  // 3 MiB in one-byte frames, one batch: more than the stream reads ahead.
  const std::size_t size = 3 * kMiB;
  FakeVodServer::Options film{PatternContent(size, 5), 1, size, SeekReplies::kPrompt, {}};
  FakeVodServer server(film);
  ASSERT_TRUE(server.ok());
  std::string flood;
  flood.reserve(size * 11 + 6);
  for (char c : film.content) flood += Fragment(4, 1, 0, std::string_view(&c, 1));
  flood += HeaderOnly(6);
  server.OnBatch([&](LoopbackServer::Connection& connection, int request) {
    connection.Send(request == 0 ? flood : HeaderOnly(6));
    return true;
  });
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  const std::size_t resident_before = ResidentBytes();
  char first = 0;
  std::uint32_t got = 0;
  ASSERT_EQ(Halvic_StreamRead(stream.get(), &first, 1, &got), ERR_OK);
  ASSERT_EQ(got, 1u);
  // The reader pauses: what reaches the stream stays within its read-ahead.
  std::this_thread::sleep_for(milliseconds(1500));
  const Halvic_StreamStats paused = StatsOf(stream.get());
  EXPECT_LE(paused.frames, 2 * kMiB + 2);
  const std::size_t resident_paused = ResidentBytes();
  if (kResidentMemoryTellsUsage && resident_before > 0 && resident_paused > resident_before) {
    EXPECT_LT(resident_paused - resident_before, 48 * kMiB);
  }
  const ReadOutcome rest = ReadToEnd(stream.get());
  EXPECT_EQ(rest.code, ERR_OK);
  EXPECT_TRUE(SameBytes(std::string(1, first) + rest.bytes, film.content));
  EXPECT_EQ(StatsOf(stream.get()).frames, size);
}

TEST(HostileServer, BatchesWithoutABytEndTheStreamAsBroken) {
  // Each batch holds frames, but every one is empty: no progress, however fast they come.
  for (const std::int32_t timeout : {5000, -1}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    FakeVodServer server(Film(5 * kFrame));
    ASSERT_TRUE(server.ok());
    server.OnBatch([](LoopbackServer::Connection& connection, int) {
      connection.Send(Message(4, "") + Message(4, "") + Message(4, "") + HeaderOnly(6));
      return true;
    });
    StreamPtr stream = OpenStream(server.Uri(), timeout);
    ASSERT_NE(stream, nullptr);
    const Stopwatch watch;
    char buffer[100];
    std::uint32_t got = 1;
    EXPECT_EQ(Halvic_StreamRead(stream.get(), buffer, sizeof buffer, &got), ERR_CONNECT);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(watch.ElapsedMs(), 4500);
    const std::uint64_t asked = StatsOf(stream.get()).batches;
    EXPECT_LE(asked, 100u);
    // Broken for good: it is not asked again.
    EXPECT_EQ(Halvic_StreamRead(stream.get(), buffer, sizeof buffer, &got), ERR_CONNECT);
    EXPECT_EQ(StatsOf(stream.get()).batches, asked);
  }
}

TEST(HostileServer, AnEmptyBatchShortOfTheSizeIsNeverTheEnd) {
  // An end before the size the stream information gives is no end: the stream is broken there,
  // never ended, and every byte read before that is the film's own.
  const auto film = Film(9 * kFrame);
  const struct {
    const char* name;
    bool extra_end;    // the server sends one batch end more than it was asked for
    std::size_t told;  // the size its information gives
  } cases[] = {
      {"a batch end sent unasked", true, 9 * kFrame},
      {"a stream that ends short of its size", false, 12 * kFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = film;
    options.detail = "format=unknown size=" + std::to_string(c.told) +
                     " frames=12 frame_size=" + std::to_string(kFrame) + " path=film.bin";
    FakeVodServer server(options);
    ASSERT_TRUE(server.ok());
    // The batches go out in the film's order, whatever the stream makes of them.
    std::atomic<std::size_t> next{0};
    server.OnBatch([&](LoopbackServer::Connection& connection, int request) {
      const std::size_t first = next.load();
      next = std::min<std::size_t>(first + film.batch_frames, 9);
      connection.Send(server.Batch(first) + (c.extra_end && request == 0 ? HeaderOnly(6) : ""));
      return true;
    });
    StreamPtr stream = OpenStream(server.Uri());
    ASSERT_NE(stream, nullptr);
    ReadOutcome read = ReadToEnd(stream.get(), 700);
    ASSERT_LE(read.bytes.size(), film.content.size());
    EXPECT_TRUE(SameBytes(read.bytes, film.content.substr(0, read.bytes.size())));
    if (c.extra_end) {
      // Whether the count's slip shows depends on when the next batch was asked for; a broken
      // stream is placed again by a seek and then reads the rest.
      if (read.code == ERR_CONNECT) {
        next = read.bytes.size() / kFrame;
        ASSERT_EQ(Halvic_StreamSeek(stream.get(), Halvic_StreamTell(stream.get())), ERR_OK);
        const ReadOutcome rest = ReadToEnd(stream.get(), 700);
        read.code = rest.code;
        read.bytes += rest.bytes;
      }
      EXPECT_EQ(read.code, ERR_OK);
      EXPECT_TRUE(SameBytes(read.bytes, film.content));
    } else {
      EXPECT_EQ(read.code, ERR_CONNECT);
      EXPECT_TRUE(SameBytes(read.bytes, film.content));
    }
  }
}

TEST(HostileServer, SlowBatchesWithoutABytTimeOut) {
  FakeVodServer server(Film(5 * kFrame));
  ASSERT_TRUE(server.ok());
  server.OnBatch([](LoopbackServer::Connection& connection, int) {
    std::this_thread::sleep_for(milliseconds(100));
    connection.Send(Message(4, "") + HeaderOnly(6));
    return true;
  });
  StreamPtr stream = OpenStream(server.Uri(), 600);
  ASSERT_NE(stream, nullptr);
  const Stopwatch watch;
  char buffer[100];
  std::uint32_t got = 1;
  EXPECT_EQ(Halvic_StreamRead(stream.get(), buffer, sizeof buffer, &got), ERR_TIMEOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(watch.ElapsedMs(), 550);
  EXPECT_LT(watch.ElapsedMs(), 5000);
}

TEST(HostileServer, EmptyFramesAmongOthersAreNoBytes) {
  const auto film = Film(10 * kFrame);
  FakeVodServer server(film);
  ASSERT_TRUE(server.ok());
  server.OnBatch([&](LoopbackServer::Connection& connection, int request) {
    const auto first = static_cast<std::size_t>(request) * 2;
    if (first >= 10) {
      connection.Send(HeaderOnly(6));
      return true;
    }
    std::string batch = Message(4, "");
    for (std::size_t frame = first; frame < first + 2 && frame < 10; ++frame) {
      batch += Message(4, std::string_view(film.content).substr(frame * kFrame, kFrame));
      batch += Message(4, "");
    }
    connection.Send(batch + HeaderOnly(6));
    return true;
  });
  StreamPtr stream = OpenStream(server.Uri());
  ASSERT_NE(stream, nullptr);
  const ReadOutcome read = ReadToEnd(stream.get(), 333);
  EXPECT_EQ(read.code, ERR_OK);
  EXPECT_TRUE(SameBytes(read.bytes, film.content));
}

TEST(HostileServer, AConnectionThatEndsMidStreamIsBrokenNotEnded) {
  const auto film = Film(20 * kFrame);
  const struct {
    const char* name;
    bool reset;
    bool mid_batch;
  } cases[] = {
      {"closed mid-batch", false, true},
      {"reset mid-batch", true, true},
      {"closed after a batch", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVodServer server(film);
    ASSERT_TRUE(server.ok());
    server.OnBatch([&](LoopbackServer::Connection& connection, int request) {
      if (request < 2) return false;
      if (c.mid_batch) {
        // Two whole frames and part of the third.
        const std::string batch = server.Batch(8);
        connection.Send(batch.substr(0, 2 * (kFrame + 10) + 300));
        std::this_thread::sleep_for(milliseconds(50));
      }
      connection.Close(c.reset);
      return true;
    });
    StreamPtr stream = OpenStream(server.Uri());
    ASSERT_NE(stream, nullptr);
    const ReadOutcome read = ReadToEnd(stream.get(), 512);
    EXPECT_EQ(read.code, ERR_CONNECT);
    // Every byte that came before the end is read first, and nothing else.
    const std::size_t whole = c.mid_batch ? 10 * kFrame : 8 * kFrame;
    if (c.reset) {
      EXPECT_LE(read.bytes.size(), whole);
      EXPECT_GE(read.bytes.size(), 8 * kFrame);
      EXPECT_TRUE(SameBytes(read.bytes, film.content.substr(0, read.bytes.size())));
    } else {
      EXPECT_TRUE(SameBytes(read.bytes, film.content.substr(0, whole)));
    }
    std::uint32_t got = 1;
    char byte = 0;
    EXPECT_EQ(Halvic_StreamRead(stream.get(), &byte, 1, &got), ERR_CONNECT);
    EXPECT_EQ(got, 0u);
    // A seek renews the connection: the stream goes on from there.
    ASSERT_EQ(Halvic_StreamSeek(stream.get(), Halvic_StreamTell(stream.get())), ERR_OK);
    EXPECT_GE(StatsOf(stream.get()).reconnects, 1u);
  }
}

TEST(HostileServer, SilenceTimesOutAfterTheTimeout) {
  const auto film = Film(8 * kFrame);
  const struct {
    std::int32_t timeout;
    long long at_least_ms;
    std::uint64_t stalls;
  } cases[] = {{300, 250, 0}, {1300, 1250, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout));
    FakeVodServer server(film);
    ASSERT_TRUE(server.ok());
    server.OnBatch([](LoopbackServer::Connection&, int request) { return request >= 2; });
    StreamPtr stream = OpenStream(server.Uri(), c.timeout);
    ASSERT_NE(stream, nullptr);
    const ReadOutcome head = ReadToEnd(stream.get(), 4096, 8 * kFrame);
    ASSERT_TRUE(SameBytes(head.bytes, film.content));
    const Stopwatch watch;
    char byte = 0;
    std::uint32_t got = 1;
    EXPECT_EQ(Halvic_StreamRead(stream.get(), &byte, 1, &got), ERR_TIMEOUT);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(watch.ElapsedMs(), c.at_least_ms);
    EXPECT_LT(watch.ElapsedMs(), c.at_least_ms + 5000);
    EXPECT_EQ(StatsOf(stream.get()).stalls, c.stalls);
  }
}

TEST(HostileServer, ALateBatchStillComesWithinTheTimeout) {
  // 0 is the default of 15 s and -1 waits for ever: a batch 1.5 s late is read either way.
  const auto film = Film(6 * kFrame);
  for (const std::int32_t timeout : {0, -1}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    FakeVodServer server(film);
    ASSERT_TRUE(server.ok());
    server.OnBatch([](LoopbackServer::Connection&, int request) {
      if (request == 0) std::this_thread::sleep_for(milliseconds(1500));
      return false;
    });
    StreamPtr stream = OpenStream(server.Uri(), timeout);
    ASSERT_NE(stream, nullptr);
    const Stopwatch watch;
    const ReadOutcome read = ReadToEnd(stream.get());
    EXPECT_GE(watch.ElapsedMs(), 1400);
    EXPECT_EQ(read.code, ERR_OK);
    EXPECT_TRUE(SameBytes(read.bytes, film.content));
    EXPECT_EQ(StatsOf(stream.get()).stalls, 1u);
  }
}

}  // namespace
}  // namespace halvic::test
