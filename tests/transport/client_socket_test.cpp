#include "transport/client_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/process_probe.h"

namespace halvic {
namespace {

using platform::IoStatus;

// What one scripted send does: its status and how many of the offered bytes it takes.
struct Step {
  IoStatus status;
  std::uint32_t takes;
};

struct Script {
  std::vector<Step> steps;
  std::size_t next = 0;
  std::vector<std::uint32_t> offsets;  // where each send began, from the block's start
  std::vector<std::uint32_t> offered;
  const std::uint8_t* base = nullptr;

  static IoStatus Send(void* context, const std::uint8_t* data, std::uint32_t count,
                       std::uint32_t* sent) {
    auto* self = static_cast<Script*>(context);
    self->offsets.push_back(static_cast<std::uint32_t>(data - self->base));
    self->offered.push_back(count);
    // A script that runs out keeps failing, so a runaway loop ends.
    if (self->next >= self->steps.size()) return IoStatus::kFailed;
    const Step& step = self->steps[self->next++];
    *sent = step.takes;
    return step.status;
  }
};

constexpr Step Took(std::uint32_t n) {
  return {IoStatus::kOk, n};
}

struct SendAllCase {
  const char* name;
  std::uint32_t count;
  std::vector<Step> steps;
  IoStatus status;
  std::uint32_t total;
  std::vector<std::uint32_t> offsets;
};

TEST(ClientSocket, SendAllFollowsPartialAndZeroSends) {
  const Step failed{IoStatus::kFailed, 0};
  const Step aborted{IoStatus::kAborted, 0};
  const SendAllCase cases[] = {
      {"whole at once", 100, {Took(100)}, IoStatus::kOk, 100, {0}},
      {"partial sends resume",
       100,
       {Took(30), Took(50), Took(20)},
       IoStatus::kOk,
       100,
       {0, 30, 80}},
      {"five zero sends are tolerated",
       10,
       {Took(0), Took(0), Took(0), Took(0), Took(0), Took(10)},
       IoStatus::kOk,
       10,
       {0, 0, 0, 0, 0, 0}},
      {"the sixth zero send fails",
       10,
       {Took(0), Took(0), Took(0), Took(0), Took(0), Took(0), Took(10)},
       IoStatus::kFailed,
       0,
       {0, 0, 0, 0, 0, 0}},
      {"zero sends are never reset",
       100,
       {Took(10), Took(0), Took(10), Took(0), Took(0), Took(10), Took(0), Took(0), Took(0)},
       IoStatus::kFailed,
       30,
       {0, 10, 10, 20, 20, 20, 30, 30, 30}},
      {"a failure drops the total", 100, {Took(40), failed}, IoStatus::kFailed, 0, {0, 40}},
      {"an abort is told apart", 100, {Took(40), aborted}, IoStatus::kAborted, 0, {0, 40}},
      {"nothing to send", 0, {}, IoStatus::kOk, 0, {}},
      {"a count past the offer is cut", 100, {Took(60), Took(500)}, IoStatus::kOk, 100, {0, 60}},
  };
  const std::vector<std::uint8_t> bytes(4096, 0x5A);
  for (const SendAllCase& c : cases) {
    Script script;
    script.steps = c.steps;
    script.base = bytes.data();
    ClientSocket socket;
    socket.SetSendHook(&Script::Send, &script);
    std::uint32_t total = 12345;
    EXPECT_EQ(socket.SendAll(bytes.data(), c.count, &total, platform::kInfinite), c.status)
        << c.name;
    EXPECT_EQ(total, c.total) << c.name;
    EXPECT_EQ(script.offsets, c.offsets) << c.name;
    for (std::size_t i = 0; i < script.offsets.size(); ++i) {
      EXPECT_EQ(script.offered[i], c.count - script.offsets[i]) << c.name << " send " << i;
    }
  }
}

// A non-blocking socket connected to a loopback test server, with an abort signal for its
// waits; both are closed after the test.
class ConnectedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    abort = platform::CreateAbortSignal();
    ASSERT_NE(abort, nullptr);
    socket = platform::CreateStreamSocket();
    ASSERT_NE(socket, platform::kInvalidSocket);
    std::uint32_t address = 0;
    ASSERT_TRUE(platform::ParseIPv4Address("127.0.0.1", &address));
    ASSERT_TRUE(platform::SetNonBlocking(socket));
    ASSERT_TRUE(platform::ConnectWithin(socket, address, server.port(), 2000));
  }

  void TearDown() override {
    platform::CloseSocket(socket);
    if (abort != nullptr) platform::CloseAbortSignal(abort);
  }

  test::LoopbackServer server;
  platform::AbortSignal* abort = nullptr;
  platform::SocketHandle socket = platform::kInvalidSocket;
};

// A send on a connection the peer has reset fails as a result, with no SIGPIPE for the host.
TEST_F(ConnectedSocket, SendOnAResetConnectionRaisesNoSignal) {
  // Where SIGPIPE exists it is counted instead of ending the program; elsewhere the failures
  // alone are checked.
  test::WatchBrokenPipeSignal();
  ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(10)));
  server.At(0)->Close(/*reset=*/true);
  ASSERT_TRUE(server.WaitForAllClosed(std::chrono::seconds(10)));

  const std::uint8_t data[512] = {1, 2, 3};
  IoStatus status = IoStatus::kOk;
  int failures = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (failures < 5 && std::chrono::steady_clock::now() < deadline) {
    std::uint32_t sent = 0;
    status = platform::SocketSend(socket, abort, data, sizeof data, &sent, 1000);
    if (status == IoStatus::kFailed) ++failures;
    if (status != IoStatus::kFailed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(failures, 5);
  EXPECT_EQ(test::BrokenPipeSignals(), 0);
}

// The abort signal ends a receive that would otherwise wait for ever, and a time limit ends one
// that nobody aborts.
TEST_F(ConnectedSocket, ReceiveEndsOnAbortAndOnItsLimit) {
  std::uint8_t buffer[64];
  std::uint32_t received = 0;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 200),
            IoStatus::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(150));

  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::SetAbortSignal(abort);
  });
  // The limit is only a safety net: the abort must come first.
  EXPECT_EQ(platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 20000),
            IoStatus::kAborted);
  aborter.join();
  platform::ResetAbortSignal(abort);

  ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(10)));
  ASSERT_TRUE(server.At(0)->Send("abc"));
  EXPECT_EQ(platform::SocketReceive(socket, abort, buffer, sizeof buffer, &received, 20000),
            IoStatus::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "abc");
}

// One scattered receive fills its buffers in turn, and never more than kMostIoSpans of them.
TEST_F(ConnectedSocket, ScatteredReceiveFillsTheBuffersInTurn) {
  ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(10)));

  // The server's send has finished before the receive: all its bytes wait on the socket.
  ASSERT_TRUE(server.At(0)->Send("0123456789"));
  std::uint8_t first[3], second[4], third[100];
  const platform::IoSpan three[] = {{first, 3}, {second, 4}, {third, 100}};
  std::uint32_t received = 0;
  ASSERT_EQ(platform::SocketReceiveScattered(socket, abort, three, 3, &received, 20000),
            IoStatus::kOk);
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 3), "012");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second), 4), "3456");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(third), 3), "789");

  ASSERT_TRUE(server.At(0)->Send(std::string(100, 'x')));
  std::vector<std::uint8_t> bytes(platform::kMostIoSpans + 1, 0);
  std::vector<platform::IoSpan> singles;
  for (std::uint8_t& byte : bytes) singles.push_back({&byte, 1});
  ASSERT_EQ(platform::SocketReceiveScattered(socket, abort, singles.data(),
                                             static_cast<std::uint32_t>(singles.size()), &received,
                                             20000),
            IoStatus::kOk);
  EXPECT_EQ(received, platform::kMostIoSpans);
  EXPECT_EQ(bytes.back(), 0) << "a buffer past the most was written";

  server.At(0)->Close();
  std::uint8_t rest[100];
  const platform::IoSpan one[] = {{rest, sizeof rest}};
  std::uint32_t total = 0;
  IoStatus status = IoStatus::kOk;
  // What is left of the 100 bytes, then the close.
  do {
    received = 0;
    status = platform::SocketReceiveScattered(socket, abort, one, 1, &received, 20000);
    total += received;
  } while (status == IoStatus::kOk && received > 0);
  EXPECT_EQ(status, IoStatus::kOk);
  EXPECT_EQ(total, 100u - platform::kMostIoSpans);
}

// Every keep-alive setting is taken by the system (a refused one would leave a vanished peer
// unnoticed, silently: the transport does not give a connection up for it).
TEST_F(ConnectedSocket, KeepAliveSettingsAreTaken) {
  EXPECT_TRUE(platform::SetKeepAlive(socket));
}

}  // namespace
}  // namespace halvic
