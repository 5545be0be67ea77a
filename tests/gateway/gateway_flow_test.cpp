// A slow HTTP reader holds the upstream server back instead of filling the gateway's memory,
// while another client streams at full speed beside it; a client that takes nothing is dropped
// after the write time-out, one that keeps taking however slowly is not.
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "gateway/gateway_harness.h"

namespace halvic::gateway_test {
namespace {

using apps_test::TempDir;

// Under a sanitizer the process's memory is mostly the sanitizer's own (shadow, quarantine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

TEST(GatewayFlowTest, ASlowReaderKeepsTheGatewayMemoryFlat) {
  if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  if (!kMeasuresMemory) GTEST_SKIP() << "memory is not measured under a sanitizer";
  TempDir root;
  constexpr std::size_t kSize = std::size_t{96} << 20;
  const auto file = apps_test::PatternBytes(kSize, 21);
  apps_test::WriteFile(root.path() / "big.bin", file);
  GatewayRig rig(apps_test::TestOptions(root.path()));
  GatewayProcess& gateway = *rig.gateway;

  // Warm: the first request brings in the threads and the library.
  const auto warm = Curl(rig.work.path(), gateway.Url("big.bin"), {"-r", "0-999999"});
  ASSERT_EQ(StatusOf(warm.headers), 206) << warm.headers;
  const std::uint64_t baseline = gateway.RssKib();
  ASSERT_GT(baseline, 0U);

  Child slow(
      {"/usr/bin/curl", "-sS", "--limit-rate", "64k", "-o", "/dev/null", gateway.Url("big.bin")},
      rig.work.path() / "slow.out", rig.work.path() / "slow.err");
  const fs::path fast_body = rig.work.path() / "fast.body";
  Child fast({"/usr/bin/curl", "-sS", "-o", fast_body.string(), gateway.Url("big.bin")},
             rig.work.path() / "fast.out", rig.work.path() / "fast.err");
  std::uint64_t peak = baseline;
  const auto watch = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, gateway.RssKib());
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (fast.Running() && std::chrono::steady_clock::now() < limit) watch(100ms);
  // Time enough for a gateway without back-pressure to have taken the whole file for the
  // slow reader.
  watch(2s);
  EXPECT_TRUE(slow.Running()) << "the slow reader ended early: "
                              << Slurp(rig.work.path() / "slow.err");
  EXPECT_EQ(fast.Wait(1s).status, 0) << Slurp(rig.work.path() / "fast.err");
  EXPECT_TRUE(apps_test::ReadFile(fast_body) == file) << "the fast download is not byte-exact";

  // A few MiB per request, measured generously: far below the 96 MiB file.
  const std::uint64_t growth_kib = peak - baseline;
  RecordProperty("rss_growth_kib", std::to_string(growth_kib));
  EXPECT_LT(growth_kib, std::uint64_t{32} << 10)
      << "RSS grew from " << baseline << " KiB to " << peak << " KiB";
}

// Takes 64 KiB every 50 ms (1.25 MiB/s) until the connection ends; what came, head included.
std::string ReadSteadily(HttpSocket& socket, std::chrono::seconds limit) {
  std::string got;
  std::vector<char> piece(64 << 10);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(socket.fd(), piece.data(), piece.size(), 0);
    if (n <= 0) break;
    got.append(piece.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

TEST(GatewayFlowTest, AClientThatTakesNothingIsDroppedWhileASlowOneIsServedWhole) {
  TempDir root;
  // Past what the sockets' buffers hold, so both clients hold the gateway's sends back.
  constexpr std::size_t kSize = std::size_t{8} << 20;
  const auto bytes = apps_test::PatternBytes(kSize, 33);
  const std::string file(bytes.begin(), bytes.end());
  apps_test::WriteFile(root.path() / "big.bin", bytes);
  GatewayRig rig(apps_test::TestOptions(root.path()), {"--write-timeout", "1"});
  GatewayProcess& gateway = *rig.gateway;
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  const auto start = std::chrono::steady_clock::now();
  HttpSocket stalled(gateway.port());
  ASSERT_TRUE(stalled.Send(request));
  // Each of the gateway's 2 MiB sends takes this reader longer than the time-out, but it takes
  // some of it all the time.
  HttpSocket slow(gateway.port());
  const int small = 64 << 10;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.Send(request));
  std::string slow_got;
  std::thread reader([&] { slow_got = ReadSteadily(slow, 60s); });

  const std::string log = gateway.LogWith("client gone", 30s);
  const std::chrono::duration<double> dropped_after = std::chrono::steady_clock::now() - start;
  EXPECT_NE(log.find("client gone"), std::string::npos)
      << "the client that takes nothing was kept:\n"
      << log;
  EXPECT_GT(dropped_after.count(), 1.0) << "dropped before the time-out";

  reader.join();
  const std::size_t body = slow_got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << "no answer for the slow reader";
  EXPECT_EQ(StatusOf(slow_got.substr(0, body + 4)), 200);
  EXPECT_EQ(slow_got.size() - body - 4, kSize) << gateway.Log();
  EXPECT_TRUE(slow_got.compare(body + 4, std::string::npos, file) == 0)
      << "the slow download is not byte-exact";
  const std::string last = gateway.LogWith(std::to_string(kSize) + " bytes", 5s);
  std::size_t gone = 0;
  for (std::size_t at = last.find("client gone"); at != std::string::npos;
       at = last.find("client gone", at + 1)) {
    ++gone;
  }
  EXPECT_EQ(gone, 1U) << "the slow client was dropped too:\n" << last;
}

}  // namespace
}  // namespace halvic::gateway_test
