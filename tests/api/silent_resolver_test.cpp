// A resolver that never answers, for real: the probe runs in namespaces of its own whose
// resolver it holds silent (see the probe); a query by name must fail with ERR_CONNECT within
// the library's bound on a look-up, not the resolver's own 30 s, and the library must outlive
// its host's dlclose while the look-up it gave up on still runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  bool ok = false;
  std::string output;
};

Outcome RunShell(const std::string& command) {
  Outcome outcome;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.output += buffer;
  outcome.ok = ::pclose(pipe) == 0;
  return outcome;
}

TEST(SilentResolver, NameLookUpIsGivenUpWithinTheBound) {
  if (!RunShell("unshare -n -m -- sh -c 'ip link set lo up && mount --bind /dev/null /etc/hosts'")
           .ok) {
    GTEST_SKIP() << "network and mount namespaces are not available (unshare -n -m failed)";
  }
  const std::string conf = ::testing::TempDir() + "halvic-silent-resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  const Outcome outcome = RunShell(
      "timeout 60 unshare -n -m -- sh -c 'ip link set lo up && "
      "mount --bind " +
      conf + " /etc/resolv.conf && exec " + HALVIC_SILENT_RESOLVER_PROBE + " " + HALVIC_LIBRARY +
      "'");
  std::remove(conf.c_str());
  ASSERT_TRUE(outcome.ok) << outcome.output;
  int result = -1;
  long long took = -1;
  int queries = -1;
  int loaded = -1;
  ASSERT_EQ(std::sscanf(outcome.output.c_str(), "result %d after %lld ms, %d queries, loaded %d",
                        &result, &took, &queries, &loaded),
            4)
      << outcome.output;
  // Unloaded by its host, the library stays under the look-up it left running.
  EXPECT_EQ(loaded, 1) << outcome.output;
  EXPECT_EQ(result, 4) << outcome.output;  // ERR_CONNECT
  EXPECT_GE(queries, 1) << outcome.output;
  // The bound is 3 s: not much less (the name was waited for), far less than the resolver's 30.
  EXPECT_GE(took, 2500) << outcome.output;
  EXPECT_LT(took, 15000) << outcome.output;
}

}  // namespace
