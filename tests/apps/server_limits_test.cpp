// What holds a slot of the reference server and for how long: stray and dripped bytes, cut
// requests, slow readers, many connections from one address, and all of that at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps_support.h"

namespace halvic::apps_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kInfo = 1, kOpen = 2, kFrames = 4, kNoFile = 7, kFull = 9;

// A socket connected to the server from `source`, another loopback address, so that one test
// can be several clients' addresses. -1 when it cannot be made.
int ConnectFrom(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has closed the connection (nothing more to read, or a reset).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char sink[256];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Sends `drip` one byte at a time, every `gap`, until the server closes the connection or
// `limit` passes; how long the connection lasted.
Clock::duration DripUntilClosed(int fd, const std::string& drip, std::chrono::milliseconds gap,
                                Clock::duration limit) {
  const auto start = Clock::now();
  for (std::size_t i = 0; Clock::now() - start < limit; ++i) {
    if (ClosedByServer(fd)) break;
    const char byte = drip[i % drip.size()];
    ::send(fd, &byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(gap);
  }
  return Clock::now() - start;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ServerLimitsTest, StrayBytesDoNotKeepAConnectionFromItsIdleTimeout) {
  auto options = TestOptions(dir_.path());
  options.idle_timeout = 600ms;
  options.partial_timeout = 60s;  // only the idle timeout may end these
  auto server = StartServer(options);
  // Bytes that begin no request, and the same bytes after a request: neither counts.
  for (const bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "after a request" : "alone");
    RawClient client(server->Port());
    if (after_a_request) {
      client.Send(Request(kInfo, "missing"));
      ASSERT_EQ(client.ReadMessage()->type, kNoFile);
    }
    const auto lasted = DripUntilClosed(client.fd(), "zzz", 50ms, 10s);
    EXPECT_GE(lasted, 450ms);
    EXPECT_LT(lasted, 6s) << "stray bytes kept the connection";
  }
}

TEST_F(ServerLimitsTest, ACutRequestIsClosedAfterThePartialTimeout) {
  auto options = TestOptions(dir_.path());
  options.partial_timeout = 500ms;
  auto server = StartServer(options);
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string drip;   // then one byte at a time
  };
  const Case cases[] = {
      {"magic cut", "Phy", ""},
      {"type missing", "Phyde", ""},
      {"magic dripped", "", "Phyd"},
      {"garbage dripped", "", "xyz"},
      {"a request, then a cut one", Request(kFrames) + "Ph", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->Port());
    const auto start = Clock::now();
    if (!c.first.empty()) client.Send(c.first);
    Clock::duration lasted{};
    if (c.drip.empty()) {
      EXPECT_TRUE(client.WaitForClose());
      lasted = Clock::now() - start;
    } else {
      lasted = DripUntilClosed(client.fd(), c.drip, 50ms, 10s);
    }
    EXPECT_GE(lasted, 400ms);
    EXPECT_LT(lasted, 6s);
  }
}

// The idle timeout counts frames the client takes: one that reads a long batch slowly, but
// steadily, is never cut off although it sends nothing for longer than the timeout.
TEST_F(ServerLimitsTest, ASlowButSteadyReaderKeepsItsConnection) {
  const Bytes big = PatternBytes(12 << 20, 44);
  WriteFile(dir_.path() / "big.bin", big);
  auto options = TestOptions(dir_.path());
  options.idle_timeout = 1500ms;
  options.frames_per_batch = 1000;
  auto server = StartServer(options);
  RawClient client(server->Port(), 10000ms);
  client.Send(Request(kOpen, "big.bin"));
  ASSERT_EQ(client.ReadMessage()->type, kOpen);
  client.Send(Request(kFrames));
  // About 3 MiB/s: a few seconds for the batch, far longer than the idle timeout.
  Bytes raw;
  std::vector<std::uint8_t> chunk(32 * 1024);
  const std::size_t expected = big.size() + (big.size() / 65536) * 3 * 10 + 6;
  while (raw.size() < expected) {
    const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
    ASSERT_GT(n, 0) << "closed after " << raw.size() << " of " << expected << " bytes";
    raw.insert(raw.end(), chunk.begin(), chunk.begin() + n);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(raw.size(), expected);
}

TEST_F(ServerLimitsTest, OneAddressGetsNoMoreThanItsShare) {
  WriteFile(dir_.path() / "a.bin", PatternBytes(100, 45));
  auto options = TestOptions(dir_.path());
  options.max_per_address = 3;
  auto server = StartServer(options);
  const auto ask = [](int fd) {
    const std::string request = Request(kInfo, "a.bin");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::uint8_t header[6] = {};
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, header, sizeof header, MSG_WAITALL) == 6 ? int{header[5]} : -1;
  };
  std::vector<int> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(ConnectFrom("127.0.0.2", server->Port()));
    ASSERT_GE(first.back(), 0);
    EXPECT_EQ(ask(first.back()), kInfo) << i;
  }
  const int fourth = ConnectFrom("127.0.0.2", server->Port());
  ASSERT_GE(fourth, 0);
  EXPECT_EQ(ask(fourth), kFull);
  ::close(fourth);
  // Another address is served as before.
  RawClient other(server->Port());
  other.Send(Request(kInfo, "a.bin"));
  EXPECT_EQ(other.ReadMessage()->type, kInfo);
  // A slot given back is there for the same address again.
  ::close(first.back());
  first.pop_back();
  int reply = -1;
  for (const auto deadline = Clock::now() + 20s; reply != kInfo && Clock::now() < deadline;) {
    const int again = ConnectFrom("127.0.0.2", server->Port());
    ASSERT_GE(again, 0);
    reply = ask(again);
    ::close(again);
    if (reply != kInfo) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(reply, kInfo);
  for (const int fd : first) ::close(fd);
}

TEST(ServerLimitsOptionsTest, OutOfRangeLimitsAreRefused) {
  server::ServerOptions options;
  options.root = ".";
  options.max_per_address = 0;
  EXPECT_THROW(server::Server{options}, std::invalid_argument);
  options.max_per_address = 1;
  options.partial_timeout = 0ms;
  EXPECT_THROW(server::Server{options}, std::invalid_argument);
}

// The default limits, under attack: 2,000 connections that never send a byte and 256 that drip
// bytes which never make a request, each group from an address of its own. A client from a
// third address is served at once, all the way to the end of a stream.
TEST_F(ServerLimitsTest, ANormalClientIsServedWhileIdleAndDrippingSocketsAreHeld) {
  constexpr int kIdle = 2000, kDripping = 256;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = 2 * (kIdle + kDripping) + 256;
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = std::min(limit.rlim_max, needed);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < needed) {
    GTEST_SKIP() << "needs " << needed << " descriptors, the limit here is " << limit.rlim_cur;
  }
  const Bytes file = PatternBytes(3 << 20, 46);
  WriteFile(dir_.path() / "a.bin", file);
  auto options = TestOptions(dir_.path());
  options.max_per_address = server::ServerOptions{}.max_per_address;
  options.threads = 0;
  ASSERT_EQ(options.max_clients, 256U);
  auto server = StartServer(options);

  std::vector<int> idle, dripping;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectFrom("127.0.0.2", server->Port());
    ASSERT_GE(fd, 0) << "idle connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < kDripping; ++i) {
    const int fd = ConnectFrom("127.0.0.3", server->Port());
    ASSERT_GE(fd, 0) << "dripping connection " << i;
    dripping.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (std::size_t i = 0; !stop; ++i) {
      const char byte = "Phyd"[i % 4];
      for (const int fd : dripping) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(300ms);

  RawClient client(server->Port(), 10000ms);
  client.Send(Request(kInfo, "a.bin"));
  const auto info = client.ReadMessage();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, kInfo);
  client.Send(Request(kOpen, "a.bin"));
  const auto ack = client.ReadMessage();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->type, kOpen);
  Bytes got;
  for (;;) {
    client.Send(Request(kFrames));
    const auto frames = client.ReadBatch();
    ASSERT_TRUE(frames);
    if (frames->empty()) break;
    for (const auto& frame : *frames) got.insert(got.end(), frame.begin(), frame.end());
  }
  EXPECT_TRUE(got == file);
  stop = true;
  dripper.join();
  for (const int fd : idle) ::close(fd);
  for (const int fd : dripping) ::close(fd);
}

}  // namespace
}  // namespace halvic::apps_test
