// A slow HTTP reader holds the upstream server back instead of filling the gateway's memory,
// while another client streams at full speed beside it.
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

}  // namespace
}  // namespace halvic::gateway_test
