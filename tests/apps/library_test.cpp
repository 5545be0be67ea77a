// The reference server through the client library: what a host sees.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apps_support.h"
#include "halvic.h"
#include "tool/fetcher.h"

namespace halvic::apps_test {
namespace {

std::string Uri(const server::Server& server, const std::string& path) {
  return "vodu://127.0.0.1:" + std::to_string(server.Port()) + "/" + path;
}

std::string FileName(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

// Everything a fetch delivers, in order.
tool::FetchResult FetchInto(const std::string& uri, Bytes& into,
                            std::optional<std::uint32_t> seek = std::nullopt) {
  tool::FetchOptions options;
  options.uri = uri;
  options.seek = seek;
  options.sink = [&](const unsigned char* data, std::size_t length) {
    into.insert(into.end(), data, data + length);
    return true;
  };
  return tool::Fetch(options);
}

TEST(LibraryFetchTest, A50MiBFileArrivesByteExact) {
  TempDir dir;
  const Bytes file = PatternBytes(50 << 20, 21);
  WriteFile(dir.path() / "films" / "big.bin", file);
  auto server = StartServer(TestOptions(dir.path()));
  Bytes got;
  const auto result = FetchInto(Uri(*server, "films/big.bin"), got);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.frames, (file.size() + 65535) / 65536);
  ASSERT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file);
  EXPECT_NE(result.info.find("size=" + std::to_string(file.size())), std::string::npos);
}

TEST(LibraryFetchTest, ASeekLandsOnTheFrameAskedFor) {
  TempDir dir;
  const Bytes file = TsBytes(20000, 22);  // 3760000 bytes
  WriteFile(dir.path() / "a.ts", file);
  auto options = TestOptions(dir.path());
  options.frame_size = 18800;  // 100 packets, 200 frames
  options.frames_per_batch = 7;
  auto server = StartServer(options);
  struct Case {
    std::uint32_t asked;
    std::uint32_t reached;
  };
  // Frame 1 too: the stream API tells a reply of 1 from a time-out.
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{100, 100}, Case{199, 199}, Case{250, 200}}) {
    SCOPED_TRACE(c.asked);
    Bytes got;
    const tool::FetchResult result = FetchInto(Uri(*server, "a.ts"), got, c.asked);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.seek_reached, static_cast<std::int32_t>(c.reached));
    const std::size_t offset = std::size_t{c.reached} * 18800;
    ASSERT_EQ(got.size(), file.size() - offset);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), file.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
}

TEST(LibraryFetchTest, TwoHundredClientsAtOnceAllArriveByteExact) {
  TempDir dir;
  constexpr int kFiles = 4;
  std::vector<Bytes> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(PatternBytes((1 << 20) + static_cast<std::size_t>(i) * 777,
                                 30 + static_cast<std::uint32_t>(i)));
    WriteFile(dir.path() / FileName(i), files.back());
  }
  auto options = TestOptions(dir.path());
  options.threads = 4;
  options.frame_size = 32768;
  options.frames_per_batch = 8;
  auto server = StartServer(options);
  constexpr int kClients = 200;
  std::vector<int> exact(kClients, 0);
  std::vector<std::string> errors(kClients);
  std::atomic<int> retries{0};
  const auto retry_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Bytes got;
      tool::FetchResult result;
      // The library waits a fixed 1000 ms for the query and open replies. Under a sanitizer, with
      // some 600 client threads busy, the client's own threads may not run within it although the
      // server answered in time; a host retries a timed-out query, and so does this one. A stream
      // that has begun is never retried. The clients that are done make room for the others, so
      // the tries go on until a shared deadline rather than a fixed number of times.
      for (;;) {
        got.clear();
        result = FetchInto(Uri(*server, FileName(i % kFiles)), got);
        if (result.ok() || result.broken || result.code != ERR_TIMEOUT) break;
        if (std::chrono::steady_clock::now() > retry_deadline) break;
        ++retries;
      }
      errors[static_cast<std::size_t>(i)] = result.error;
      exact[static_cast<std::size_t>(i)] =
          result.ok() && got == files[static_cast<std::size_t>(i % kFiles)];
    });
  }
  for (auto& thread : threads) thread.join();
  RecordProperty("query_retries", retries.load());
  std::printf("queries retried after a time-out: %d\n", retries.load());
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(exact[static_cast<std::size_t>(i)])
        << "client " << i << ": " << errors[static_cast<std::size_t>(i)];
  }
}

}  // namespace
}  // namespace halvic::apps_test
