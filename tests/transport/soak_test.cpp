// Many starts and stops, and many transports at once, against the loopback server: no crash,
// nothing left open afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// The full size unless HALVIC_SOAK_CYCLES asks for fewer (slow emulated or instrumented runs).
int SoakCycles() {
  const char* text = std::getenv("HALVIC_SOAK_CYCLES");
  int cycles = text != nullptr ? std::atoi(text) : 0;
  return cycles > 0 ? cycles : 1000;
}

// The first start makes what lives as long as the process (socket-layer helpers); the counts
// are taken after it.
void WarmUp(NetClient& client, Recorder& recorder, LoopbackServer& server) {
  ASSERT_TRUE(recorder.receiver.StartOn(client, "127.0.0.1", server.port()));
  client.Stop();
  ASSERT_TRUE(server.WaitForPeerClosed(0, seconds(10)));
  // The server's side let go as well, as it has when the counts are compared at the end.
  ASSERT_TRUE(server.WaitForAllClosed(seconds(10)));
}

TEST_F(TransportTest, SoakThousandStartStopCycles) {
  Recorder& recorder = held;
  WarmUp(client, recorder, server);
  const std::size_t baseline = SettledHandleCount(OpenHandleCount());
  const int cycles = SoakCycles();
  const std::string request = "Phyde\x04";
  for (int i = 0; i < cycles; ++i) {
    ASSERT_TRUE(StartClient(recorder)) << "cycle " << i;
    ASSERT_TRUE(client.Send(reinterpret_cast<const std::uint8_t*>(request.data()), 6));
    client.Stop();
  }
  EXPECT_TRUE(server.WaitForConnections(static_cast<std::size_t>(cycles) + 1, seconds(60)));
  EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(cycles) + 1);
  EXPECT_TRUE(server.WaitForAllClosed(seconds(60)));
  EXPECT_EQ(SettledHandleCount(baseline), baseline);
  EXPECT_EQ(recorder.Closes(), 0);
}

TEST_F(TransportTest, SoakTwoHundredTransportsAtOnce) {
  constexpr std::size_t kTransports = 200;
  Recorder& warm = held_second;
  WarmUp(client, warm, server);
  const std::size_t baseline = SettledHandleCount(OpenHandleCount());
  server.SetResponder([](LoopbackServer::Connection& connection, std::string_view arrived,
                         std::string_view) { connection.Send(arrived); });
  {
    std::vector<std::unique_ptr<Recorder>> recorders;  // outlive the transports that call them
    std::vector<std::unique_ptr<NetClient>> clients;
    for (std::size_t i = 0; i < kTransports; ++i) {
      clients.push_back(std::make_unique<NetClient>());
      recorders.push_back(std::make_unique<Recorder>());
      UsePrivateLog(*clients.back());
      ASSERT_TRUE(StartClient(*recorders.back(), *clients.back())) << "transport " << i;
    }
    for (std::size_t i = 0; i < kTransports; ++i) {
      const std::string message = "client " + std::to_string(i) + " " + Pattern(1000, 7u * i);
      ASSERT_TRUE(clients[i]->Send(reinterpret_cast<const std::uint8_t*>(message.data()),
                                   static_cast<std::uint32_t>(message.size())));
    }
    for (std::size_t i = 0; i < kTransports; ++i) {
      const std::string message = "client " + std::to_string(i) + " " + Pattern(1000, 7u * i);
      EXPECT_TRUE(recorders[i]->WaitFor(
          [&](Recorder& r) { return r.bytes.size() >= message.size(); }, seconds(60)));
      EXPECT_EQ(recorders[i]->Bytes(), message) << "transport " << i;
    }
    EXPECT_EQ(server.ConnectionCount(), kTransports + 1);
    for (auto& each : clients) each->Stop();
    for (auto& recorder : recorders) EXPECT_EQ(recorder->Closes(), 0);
  }
  EXPECT_TRUE(server.WaitForAllClosed(seconds(60)));
  EXPECT_EQ(SettledHandleCount(baseline), baseline);
}

}  // namespace
}  // namespace halvic::test
