// The stream API against the reference server: whole files and seeks byte-exact, streams on
// many threads at once, a server that stops mid-stream, and a full server.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/apps_support.h"
#include "stream/stream_support.h"

namespace halvic::test {
namespace {

using apps_test::Bytes;
using apps_test::PatternBytes;
using apps_test::StartServer;
using apps_test::TempDir;
using apps_test::TestOptions;
using apps_test::TsBytes;
using apps_test::WriteFile;

// The iterator pair fixes the length, so zero bytes inside the content survive and the result
// compares directly with what ReadToEnd returns.
std::string AsText(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string Uri(const server::Server& server, const std::string& path) {
  return "vodu://127.0.0.1:" + std::to_string(server.Port()) + "/" + path;
}

// One file and the server that offers it. Members go in reverse order of declaration, so the
// server is destroyed before the directory object it reads from.
struct Served {
  TempDir dir;
  std::string content;
  std::unique_ptr<server::Server> server;
  std::string uri;

  Served(Bytes bytes, std::uint32_t frame_size, std::uint32_t batch, std::size_t max_clients = 256)
      : content(AsText(bytes)) {
    // The file is in place before the server starts, and the URI is built last because it needs
    // the port of the running server.
    WriteFile(dir.path() / "films" / "a.bin", bytes);
    auto options = TestOptions(dir.path());
    options.frame_size = frame_size;
    options.frames_per_batch = batch;
    options.max_clients = max_clients;
    server = StartServer(options);
    uri = Uri(*server, "films/a.bin");
  }
};

TEST(ReferenceServer, WholeFilesArriveByteExact) {
  // Sizes chosen around frame edges. 5 MiB + 12345 bytes is 80 whole frames of 65536 and 12345
  // bytes over; 300000 is exactly 300 frames of 1000, and reads of 777 keep crossing their edges;
  // 999 never fills a frame.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint32_t frame_size;
    std::uint32_t batch;
    std::uint32_t piece;
  } cases[] = {
      {"5 MiB in 64 KiB frames, big reads", PatternBytes((5 << 20) + 12345, 1), 65536, 32, 1 << 20},
      {"MPEG-TS in 188-byte-packet frames", TsBytes(9000, 2), 65536, 32, 65536},
      {"small frames, small batches, odd reads", PatternBytes(300000, 3), 1000, 3, 777},
      {"one byte less than a frame", PatternBytes(999, 4), 1000, 4, 4096},
      {"an empty file", Bytes{}, 1000, 4, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(c.bytes, c.frame_size, c.batch);
    StreamPtr stream = OpenStream(served.uri);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(Halvic_StreamSize(stream.get()), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_NE(std::string(Halvic_StreamDetail(stream.get())).find("path=films/a.bin"),
              std::string::npos);
    const ReadOutcome read = ReadToEnd(stream.get(), c.piece);
    EXPECT_EQ(read.code, ERR_OK);
    EXPECT_TRUE(SameBytes(read.bytes, served.content));
    const Halvic_StreamStats stats = StatsOf(stream.get());
    // This size is that of the stats struct, which StatsOf fills in before the call; the file's
    // length is checked through Halvic_StreamSize above.
    EXPECT_EQ(stats.size, sizeof stats);
    EXPECT_EQ(stats.bytes, c.bytes.size());
    // Holds for the empty file too: even a stream without content has to count a batch.
    EXPECT_GT(stats.batches, 0u);
    EXPECT_EQ(stats.seeks, 0u);
    EXPECT_EQ(stats.reconnects, 0u);
  }
}

TEST(ReferenceServer, SeeksReadExactlyFromTheOffset) {
  const std::uint32_t frame = 18800;  // MPEG-TS: 100 packets
  Served served(TsBytes(20000, 5), frame, 7);
  const std::uint64_t size = served.content.size();
  StreamPtr stream = OpenStream(served.uri);
  ASSERT_NE(stream, nullptr);
  // Both sides of a frame edge (18799, 18800, 18801), the last byte, and the end itself, where
  // nothing is left to read. The order jumps back as well as forward: 7 * frame follows size.
  const std::uint64_t offsets[] = {
      0,           1,        frame / 2, frame - 1, frame, frame + 1, 2 * frame, 2 * frame + 17,
      100 * frame, size - 1, size,      7 * frame, 3,     size / 2};
  for (const std::uint64_t offset : offsets) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    ASSERT_EQ(Halvic_StreamSeek(stream.get(), offset), ERR_OK);
    // Stops after 56400 bytes, so for most offsets the next seek comes while the file still has
    // more to give. Near the end substr cuts the expected text short in the same way.
    const ReadOutcome read = ReadToEnd(stream.get(), 5000, 3 * frame);
    EXPECT_EQ(read.code, ERR_OK);
    EXPECT_TRUE(SameBytes(read.bytes, served.content.substr(offset, 3 * frame)));
  }
  // One past the end is refused, while size itself was accepted above; the seek after it shows the
  // stream is still usable.
  EXPECT_EQ(Halvic_StreamSeek(stream.get(), size + 1), ERR_INVALID_PARAM);
  ASSERT_EQ(Halvic_StreamSeek(stream.get(), 12345), ERR_OK);
  EXPECT_TRUE(SameBytes(ReadToEnd(stream.get()).bytes, served.content.substr(12345)));
}

TEST(ReferenceServer, StreamsOnManyThreadsAtOnce) {
  const std::uint32_t frame = 4096;
  Served served(PatternBytes(3 << 20, 6), frame, 8);
  constexpr int kThreads = 8;
  // Counts the threads whose every round matched. A thread that fails to open or meets a wrong
  // byte just leaves it short of kThreads.
  std::atomic<int> exact{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StreamPtr stream = OpenStream(served.uri);
      if (stream == nullptr) return;
      // Seeded with the thread's number, so each thread has its own sequence of offsets and
      // lengths and repeats it on every run.
      std::mt19937 random(static_cast<unsigned>(t));
      bool all = true;
      for (int round = 0; round < 12 && all; ++round) {
        // The remainder keeps the offset below the size, so each round has at least one byte to
        // read.
        const std::uint64_t offset = random() % served.content.size();
        const std::size_t length = 1 + random() % 200000;
        all = Halvic_StreamSeek(stream.get(), offset) == ERR_OK;
        const ReadOutcome read =
            ReadToEnd(stream.get(), static_cast<std::uint32_t>(1 + random() % 70000), length);
        // Keeps a failed seek from being hidden by a read that happens to match.
        all = all && read.code == ERR_OK && read.bytes == served.content.substr(offset, length);
      }
      if (all) exact.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(exact.load(), kThreads);
}

TEST(ReferenceServer, AServerThatStopsMidStreamBreaksTheStream) {
  Served served(PatternBytes(8 << 20, 7), 65536, 4);
  StreamPtr stream = OpenStream(served.uri);
  ASSERT_NE(stream, nullptr);
  // Takes 1 MiB of 8, which leaves 112 of the 128 frames unread when the server stops.
  const ReadOutcome head = ReadToEnd(stream.get(), 65536, 1 << 20);
  ASSERT_EQ(head.code, ERR_OK);
  served.server->Stop();
  const ReadOutcome rest = ReadToEnd(stream.get(), 65536);
  EXPECT_EQ(rest.code, ERR_CONNECT);
  // Bytes that had already arrived may still be read before the error, so only an upper bound is
  // checked here, and below that they continue the head without a gap.
  EXPECT_LT(head.bytes.size() + rest.bytes.size(), served.content.size());
  EXPECT_TRUE(SameBytes(head.bytes + rest.bytes,
                        served.content.substr(0, head.bytes.size() + rest.bytes.size())));
}

TEST(ReferenceServer, AFullServerRefusesTheOpen) {
  Served served(PatternBytes(100000, 8), 1000, 4, 1);
  StreamPtr first = OpenStream(served.uri);
  ASSERT_NE(first, nullptr);
  std::int32_t code = -1;
  EXPECT_EQ(OpenStream(served.uri, 5000, &code), nullptr);
  EXPECT_EQ(code, ERR_SERVER_FULL);
  // With the only place taken, even a missing file answers "full", not "not found": the place is
  // decided before the path.
  EXPECT_EQ(OpenStream(Uri(*served.server, "films/none.bin"), 5000, &code), nullptr);
  EXPECT_EQ(code, ERR_SERVER_FULL);
  first.reset();
  // The place is free again once the first stream is closed.
  StreamPtr again;
  // The server may notice the close a little later than the client makes it, so the open is tried
  // up to 50 times with 20 ms between.
  for (int i = 0; i < 50 && again == nullptr; ++i) {
    again = OpenStream(served.uri, 5000, &code);
    if (again == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(SameBytes(ReadToEnd(again.get()).bytes, served.content));
}

TEST(ReferenceServer, AMissingFileIsNotFound) {
  Served served(PatternBytes(1000, 9), 1000, 4);
  // A missing file, a directory, and two paths that climb above the served directory
  // ("films/../../x" comes down to "../x") all get the same code.
  for (const char* path : {"films/none.bin", "films", "../a.bin", "films/../../x"}) {
    SCOPED_TRACE(path);
    std::int32_t code = -1;
    EXPECT_EQ(OpenStream(Uri(*served.server, path), 5000, &code), nullptr);
    EXPECT_EQ(code, ERR_INVALID_PARAM);
  }
}

}  // namespace
}  // namespace halvic::test
