// The network contract of platform/net.h, held to the same test on every backend: the layer's
// start and release, the error convention, and the waits over a real loopback connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net.h"
#include "support/loopback_server.h"

namespace halvic {
namespace {

using platform::IoStatus;
using platform::NetworkStart;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::uint32_t Loopback() {
  std::uint32_t address = 0;
  EXPECT_TRUE(platform::ParseIPv4Address("127.0.0.1", &address));
  return address;
}

// First in this program, before any test server holds the layer: a release too many would show
// here as a socket that can no longer be made.
TEST(NetworkLayer, StartsNestAndEachReleaseBalancesOne) {
  ASSERT_EQ(platform::AcquireNetwork(), NetworkStart::kReady);
  ASSERT_EQ(platform::AcquireNetwork(), NetworkStart::kReady);
  platform::ReleaseNetwork();

  // One start is still held: the layer works.
  platform::SocketHandle socket = platform::CreateStreamSocket();
  EXPECT_NE(socket, platform::kInvalidSocket) << "code " << platform::LastNetError();
  platform::CloseSocket(socket);
  platform::ReleaseNetwork();

  // A start after the last release readies the layer again.
  ASSERT_EQ(platform::AcquireNetwork(), NetworkStart::kReady);
  socket = platform::CreateStreamSocket();
  EXPECT_NE(socket, platform::kInvalidSocket) << "code " << platform::LastNetError();
  platform::CloseSocket(socket);
  platform::ReleaseNetwork();
}

// Holds the layer for the tests that use it.
class NetContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::AcquireNetwork(), NetworkStart::kReady); }
  void TearDown() override { platform::ReleaseNetwork(); }
};

// Leaves the code of a failed address parse as the thread's last one, so a check that follows
// sees whether the failure it looks at wrote a code of its own.
int PrimeWithParseFailure() {
  std::uint32_t address = 0;
  EXPECT_FALSE(platform::ParseIPv4Address("localhost", &address));
  EXPECT_NE(platform::LastNetError(), 0);
  return platform::LastNetError();
}

// Every failure reports itself by its result and leaves a code of the system for the thread.
TEST_F(NetContract, FailuresOnNoSocketGiveTheirOwnCode) {
  struct Case {
    const char* what;
    bool (*call)(platform::SocketHandle);
  };
  const Case cases[] = {
      {"SetNoLinger", &platform::SetNoLinger},
      {"SetNonBlocking", &platform::SetNonBlocking},
      {"SetKeepAlive", &platform::SetKeepAlive},
  };
  for (const Case& c : cases) {
    const int primed = PrimeWithParseFailure();
    EXPECT_FALSE(c.call(platform::kInvalidSocket)) << c.what;
    EXPECT_NE(platform::LastNetError(), 0) << c.what;
    EXPECT_NE(platform::LastNetError(), primed) << c.what;
  }
}

// A refused connection ends within the wait's limit, as a failure with a code: nobody is left
// waiting on a port where nothing listens.
TEST_F(NetContract, ConnectToAClosedPortFailsWithinTheLimit) {
  const std::uint16_t port = test::UnusedPort();
  ASSERT_NE(port, 0);
  platform::SocketHandle socket = platform::CreateStreamSocket();
  ASSERT_NE(socket, platform::kInvalidSocket);
  ASSERT_TRUE(platform::SetNonBlocking(socket));

  const std::uint32_t address = Loopback();
  const int primed = PrimeWithParseFailure();
  auto begun = steady_clock::now();
  EXPECT_FALSE(platform::ConnectWithin(socket, address, port, 500));
  auto took = steady_clock::now() - begun;
  EXPECT_NE(platform::LastNetError(), 0);
  EXPECT_NE(platform::LastNetError(), primed);
  // The limit plus a wide margin for a busy machine.
  EXPECT_LT(took, milliseconds(500 + 3000));
  platform::CloseSocket(socket);
}

// A connected pair over loopback: bytes sent arrive whole and in order, and a close by the peer
// reads as a receive of 0 bytes.
class ConnectedPair : public NetContract {
 protected:
  void SetUp() override {
    NetContract::SetUp();
    ASSERT_TRUE(server.ok());
    server.SetResponder([](test::LoopbackServer::Connection& connection, std::string_view arrived,
                           std::string_view) { connection.Send(arrived); });
    abort = platform::CreateAbortSignal();
    ASSERT_NE(abort, nullptr) << "code " << platform::LastNetError();
    socket = platform::CreateStreamSocket();
    ASSERT_NE(socket, platform::kInvalidSocket) << "code " << platform::LastNetError();
    ASSERT_TRUE(platform::SetNonBlocking(socket));
    ASSERT_TRUE(platform::ConnectWithin(socket, Loopback(), server.port(), 5000))
        << "code " << platform::LastNetError();
  }

  void TearDown() override {
    platform::CloseSocket(socket);
    platform::CloseAbortSignal(abort);
    NetContract::TearDown();
  }

  // Receives until `count` bytes have come or a receive ends otherwise.
  std::string ReceiveUpTo(std::size_t count) {
    std::string all;
    while (all.size() < count) {
      std::uint8_t buffer[4096];
      std::uint32_t received = 0;
      if (platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 10000) !=
              IoStatus::kOk ||
          received == 0) {
        break;
      }
      all.append(reinterpret_cast<const char*>(buffer), received);
    }
    return all;
  }

  test::LoopbackServer server;
  platform::AbortSignal* abort = nullptr;
  platform::SocketHandle socket = platform::kInvalidSocket;
};

TEST_F(ConnectedPair, SentBytesComeBackWholeAndInOrder) {
  std::string message(100000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 % 251);

  // The echo runs while we send: receive on another thread so neither side's buffers fill up.
  std::string echoed;
  std::thread receiver([&] { echoed = ReceiveUpTo(message.size()); });
  std::size_t offset = 0;
  while (offset < message.size()) {
    std::uint32_t sent = 0;
    IoStatus status = platform::SocketSend(
        socket, abort, reinterpret_cast<const std::uint8_t*>(message.data()) + offset,
        static_cast<std::uint32_t>(message.size() - offset), &sent, 10000);
    ASSERT_EQ(status, IoStatus::kOk) << "at " << offset << ", code " << platform::LastNetError();
    ASSERT_LE(sent, message.size() - offset);
    offset += sent;
  }
  receiver.join();
  EXPECT_EQ(echoed.size(), message.size());
  EXPECT_TRUE(echoed == message);
}

TEST_F(ConnectedPair, APeerCloseReadsAsZeroBytes) {
  ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(10)));
  server.At(0)->Close();
  std::uint8_t buffer[16];
  std::uint32_t received = 99;
  EXPECT_EQ(platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 10000),
            IoStatus::kOk);
  EXPECT_EQ(received, 0u);
}

// A receive calls its before-wait hook once when it has to wait for bytes, and not when bytes
// are already there.
TEST_F(ConnectedPair, TheHookBeforeAWaitRunsOnlyWhenTheReceiveWaits) {
  int calls = 0;
  const platform::BeforeWait hook{[](void* context) { ++*static_cast<int*>(context); }, &calls};
  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(100));
    std::uint32_t sent = 0;
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(platform::SocketSend(socket, abort, ping, 4, &sent, 10000), IoStatus::kOk);
  });
  std::uint8_t buffer[4];
  std::uint32_t received = 0;
  const platform::IoSpan span{buffer, sizeof buffer};
  EXPECT_EQ(platform::SocketReceiveScattered(socket, abort, &span, 1, &received, 10000, &hook),
            IoStatus::kOk);
  sender.join();
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(calls, 1);

  // Eight bytes echoed in one piece: once the first four are read, the rest are waiting.
  const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t sent = 0;
  ASSERT_EQ(platform::SocketSend(socket, abort, eight, 8, &sent, 10000), IoStatus::kOk);
  ASSERT_EQ(sent, 8u);
  ASSERT_EQ(platform::SocketReceive(socket, abort, buffer, 4, &received, 10000), IoStatus::kOk);
  ASSERT_EQ(received, 4u);
  calls = 0;
  EXPECT_EQ(platform::SocketReceiveScattered(socket, abort, &span, 1, &received, 10000, &hook),
            IoStatus::kOk);
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(calls, 0);
}

// The abort signal stays set until it is reset: it ends a receive waiting on another thread,
// and every wait that begins afterwards, until the reset.
TEST_F(ConnectedPair, AnAbortEndsWaitsUntilItIsReset) {
  std::thread aborter([&] {
    std::this_thread::sleep_for(milliseconds(100));
    platform::SetAbortSignal(abort);
  });
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  auto begun = steady_clock::now();
  EXPECT_EQ(
      platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, platform::kInfinite),
      IoStatus::kAborted);
  aborter.join();
  EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(10));

  EXPECT_EQ(platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 10000),
            IoStatus::kAborted);

  platform::ResetAbortSignal(abort);
  begun = steady_clock::now();
  EXPECT_EQ(platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 100),
            IoStatus::kTimedOut);
  EXPECT_GE(steady_clock::now() - begun, milliseconds(50));
}

}  // namespace
}  // namespace halvic

namespace halvic {
namespace {

// Port 0 of a resolved address is never used: the tests name their ports.
std::size_t Resolve(const char* host, std::uint16_t port, bool numeric_only,
                    platform::SocketAddress (&out)[8]) {
  std::size_t count = 99;
  if (!platform::ResolveHost(host, port, numeric_only, out, 8, &count)) {
    EXPECT_EQ(count, 0u) << host;
    return 0;
  }
  return count;
}

TEST_F(NetContract, AddressTextsResolveWithoutAskingAndNamesOnlyWhenAllowed) {
  platform::SocketAddress found[8];
  for (const char* text : {"::1", "127.0.0.1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(Resolve(text, 9000, true, found), 1u) << text;
  }
  const int primed = PrimeWithParseFailure();
  EXPECT_EQ(Resolve("localhost", 9000, true, found), 0u);
  EXPECT_NE(platform::LastNetError(), 0);
  EXPECT_NE(platform::LastNetError(), primed);
  EXPECT_GE(Resolve("localhost", 9000, false, found), 1u);
  EXPECT_EQ(Resolve("no-such-host.invalid", 9000, false, found), 0u);
  EXPECT_NE(platform::LastNetError(), 0);
}

// A socket of each resolved address's family connects to a server of that family.
TEST_F(NetContract, ResolvedAddressesConnectOverBothFamilies) {
  struct Case {
    const char* host;
    test::LoopbackServer::Family family;
  };
  const Case cases[] = {
      {"127.0.0.1", test::LoopbackServer::Family::kIPv4},
      {"::1", test::LoopbackServer::Family::kIPv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    test::LoopbackServer server(c.family);
    if (!server.ok()) {
      ASSERT_EQ(c.family, test::LoopbackServer::Family::kIPv6);
      std::printf("skipped %s: nothing can listen on ::1 here\n", c.host);
      continue;
    }
    platform::SocketAddress found[8];
    ASSERT_EQ(Resolve(c.host, server.port(), true, found), 1u);
    platform::SocketHandle socket = platform::CreateStreamSocketFor(found[0]);
    ASSERT_NE(socket, platform::kInvalidSocket) << platform::LastNetError();
    ASSERT_TRUE(platform::SetNonBlocking(socket));
    EXPECT_TRUE(platform::ConnectToWithin(socket, found[0], 2000)) << platform::LastNetError();
    EXPECT_TRUE(server.WaitForConnections(1, milliseconds(10000)));
    platform::CloseSocket(socket);
  }
}

// Unlike the IPv4 connect, which waits out its limit, a refusal ends this wait at once.
TEST_F(NetContract, RefusedResolvedConnectionEndsBeforeItsLimit) {
  const std::uint16_t port = test::UnusedPort();
  platform::SocketAddress found[8];
  ASSERT_EQ(Resolve("127.0.0.1", port, true, found), 1u);
  platform::SocketHandle socket = platform::CreateStreamSocketFor(found[0]);
  ASSERT_NE(socket, platform::kInvalidSocket);
  ASSERT_TRUE(platform::SetNonBlocking(socket));
  const auto begun = steady_clock::now();
  EXPECT_FALSE(platform::ConnectToWithin(socket, found[0], 20000));
  EXPECT_NE(platform::LastNetError(), 0);
  EXPECT_LT(steady_clock::now() - begun, milliseconds(10000));
  platform::CloseSocket(socket);
}

}  // namespace
}  // namespace halvic
