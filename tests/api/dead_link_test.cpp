// A vanished server, for real: the probe runs client and server in a network namespace of its
// own and drops the server's packets mid-stream; the client must announce the broken
// connection through its notice within about 20 s.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What a shell command printed, and whether it exited 0.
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

// Why the machine cannot run the probe; empty when it can.
std::string MissingFacility() {
  if (!RunShell("unshare -n true").ok)
    return "network namespaces are not available (unshare -n failed)";
  if (!RunShell("unshare -n nft list tables").ok) return "nftables is not available (nft failed)";
  return {};
}

TEST(DeadLink, VanishedServerIsAnnouncedWithinTheBound) {
  const std::string missing = MissingFacility();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The client waiting for frames (keep-alive finds the peer gone), and the client with a
  // request the peer never acknowledges.
  for (const char* mode : {"idle", "request"}) {
    SCOPED_TRACE(mode);
    const Outcome outcome =
        RunShell(std::string("timeout 150 unshare -n -- ") + HALVIC_DEAD_LINK_PROBE + " " + mode);
    ASSERT_TRUE(outcome.ok) << outcome.output;
    long long elapsed = -1;
    ASSERT_EQ(std::sscanf(outcome.output.c_str(), "notice after %lld ms", &elapsed), 1)
        << outcome.output;
    // About 20 s, with room for a loaded machine.
    EXPECT_LT(elapsed, 30000) << outcome.output;
  }
}

}  // namespace
