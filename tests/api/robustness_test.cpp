// What a host does that the library must survive: ending a client from inside its own frame
// callback or while frames pour in, and many clients at once; and a server that never pauses.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "scripted_server.h"
#include "support/notice_target.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

void Open(Halvic_Stub* stub, const ScriptedServer& server, const std::string& path = "a.ts") {
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  ASSERT_EQ(Halvic_QueryStreamInfo(stub, server.Uri(path).c_str(), &type, text), ERR_OK);
  ASSERT_EQ(Halvic_ConnectByURI(stub, server.Uri(path).c_str(), kNoWindow, 1), ERR_OK);
}

std::map<std::uint8_t, Segments> ThreeFramesInOneSegment() {
  return {{kFileInfoRequest, {FileInfo("info")}},
          {kOpenRequest, {OpenAck()}},
          {kNextFramesRequest, {Frame("one") + Frame("two") + Frame("three") + FrameEnd()}}};
}

TEST(Robustness, DisconnectFromInsideTheFrameCallback) {
  ScriptedServer server(ThreeFramesInOneSegment());
  ASSERT_TRUE(server.ok());
  std::atomic<Halvic_Stub*> self{nullptr};
  std::atomic<int32_t> disconnect_result{-1};
  // The log outlives the client: destroying the client ends its deliveries.
  FrameLog log([&](std::string_view) {
    if (disconnect_result.load() == -1) disconnect_result.store(Halvic_Disconnect(self.load()));
  });
  StubPtr stub = MakeStub();
  self.store(stub.get());
  Halvic_SetCallback(stub.get(), &FrameLog::Callback, &log);
  Open(stub.get(), server);
  EXPECT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
  ASSERT_TRUE(log.WaitForFrames(1, seconds(10)));
  EXPECT_TRUE(server.loopback().WaitForPeerClosed(0, seconds(10)));
  EXPECT_TRUE(WaitDisconnected(stub.get(), seconds(10)));
  // The client is disconnected before the callback's own call returns and stores its result.
  const Stopwatch watch;
  while (disconnect_result.load() == -1 && watch.ElapsedMs() < 10000) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(disconnect_result.load(), ERR_OK);
  // Disconnected inside the first delivery: the rest of the segment is not handed over.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(log.Frames(), std::vector<std::string>{"one"});

  // The client is whole: it connects again.
  Open(stub.get(), server, "b.ts");
  EXPECT_EQ(server.loopback().ConnectionCount(), 2u);
}

TEST(Robustness, DestroyFromInsideTheFrameCallback) {
  ScriptedServer server(ThreeFramesInOneSegment());
  ASSERT_TRUE(server.ok());
  std::atomic<Halvic_Stub*> to_destroy{nullptr};
  std::atomic<bool> destroy_returned{false};
  FrameLog log([&](std::string_view) {
    if (Halvic_Stub* raw = to_destroy.exchange(nullptr)) {
      Halvic_Destroy(raw);
      destroy_returned.store(true);
    }
  });
  StubPtr stub = MakeStub();
  Halvic_SetCallback(stub.get(), &FrameLog::Callback, &log);
  Open(stub.get(), server);
  // From here on the callback owns the client.
  to_destroy.store(stub.release());
  EXPECT_EQ(Halvic_AskForNextFrames(to_destroy.load()), ERR_OK);
  ASSERT_TRUE(log.WaitForFrames(1, seconds(10)));
  const Stopwatch watch;
  while (!destroy_returned.load() && watch.ElapsedMs() < 10000) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  // Without that return the log would go while the callback may still use it.
  ASSERT_TRUE(destroy_returned.load()) << "Halvic_Destroy inside the callback did not return";
  // Destroyed once the callback returned: the connection goes, nothing more is delivered, and
  // the sanitizers see neither a use after free nor a leak.
  EXPECT_TRUE(server.loopback().WaitForPeerClosed(0, seconds(10)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(log.Frames(), std::vector<std::string>{"one"});
}

TEST(Robustness, DestroyWhileFramesStream) {
  const std::string payload = Frame(std::string(1000, 'f'));
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += payload;
  // Frames without end once they are asked for, until the client goes (or a bound passes).
  ScriptedServer server(
      [&burst](LoopbackServer::Connection& connection, std::uint8_t type, std::string_view) {
        if (type == kFileInfoRequest) return Segments{FileInfo("info")};
        if (type == kOpenRequest) return Segments{OpenAck()};
        if (type == kNextFramesRequest) {
          const Stopwatch watch;
          while (watch.ElapsedMs() < 20000 && connection.Send(burst)) {
          }
        }
        return Segments{};
      },
      milliseconds(20));
  ASSERT_TRUE(server.ok());
  FrameLog log;
  StubPtr stub = MakeStub();
  Halvic_SetCallback(stub.get(), &FrameLog::Callback, &log);
  Open(stub.get(), server);
  EXPECT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
  ASSERT_TRUE(log.WaitForFrames(200, seconds(10)));

  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread destroyer([&done, raw = stub.release()] {
    Halvic_Destroy(raw);
    done.set_value();
  });
  const bool in_time = finished.wait_for(seconds(10)) == std::future_status::ready;
  destroyer.join();  // after a hang this still ends: the stream stops at its bound
  EXPECT_TRUE(in_time);
  const std::size_t delivered = log.Count();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(log.Count(), delivered) << "a delivery after destruction";
  EXPECT_TRUE(server.loopback().WaitForPeerClosed(0, seconds(30)));
}

TEST(Robustness, DisconnectOrDestroyRacingABrokenConnection) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo("info")}}, {kOpenRequest, {OpenAck()}}});
  ASSERT_TRUE(server.ok());
  NoticeTarget target;
  ASSERT_TRUE(target.ok());
  constexpr int kRounds = 24;
  int notices = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    StubPtr stub = MakeStub();
    Open(stub.get(), server);
    ASSERT_EQ(Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), target.window(),
                                  kNoticeMessage),
              ERR_OK);
    LoopbackServer::Connection* connection = server.loopback().At(static_cast<std::size_t>(round));
    ASSERT_NE(connection, nullptr);
    // The server's close and the host's call meet at slightly different moments each round.
    std::thread closer([connection, round] { connection->Close(round % 2 == 0); });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 6)));
    if (round % 3 == 0) {
      EXPECT_EQ(Halvic_Disconnect(stub.get()), ERR_OK);
      EXPECT_FALSE(Halvic_IsConnected(stub.get()));
    }
    stub.reset();
    closer.join();
    while (const auto notice = target.Next(milliseconds(20))) {
      EXPECT_TRUE(notice->whole);
      EXPECT_EQ(notice->message, kNoticeMessage);
      ++notices;
    }
  }
  // A break that won the race is announced once; one that lost to the host's call is not.
  EXPECT_LE(notices, kRounds);
}

// Each client's own path comes back in its stream information and its frames, so a reply
// that reached the wrong client shows.
class PerClientServer {
 public:
  PerClientServer()
      : server_(
            [this](LoopbackServer::Connection& connection, std::uint8_t type,
                   std::string_view request) {
              std::lock_guard guard(lock_);
              if (type == kFileInfoRequest) {
                paths_[&connection] = std::string(request.substr(6));
                return Segments{FileInfo("info:" + paths_[&connection])};
              }
              const std::string path = paths_[&connection];
              if (type == kOpenRequest) return Segments{OpenAck()};
              if (type == kNextFramesRequest) {
                const std::string second = path + ":1:" + std::string(3000, 's');
                return Segments{Frame(path + ":0") + Fragment(4, 2, 0, second.substr(0, 1000)),
                                Fragment(4, 2, 1, second.substr(1000)) + FrameEnd()};
              }
              return Segments{};
            },
            milliseconds(5)) {}

  const ScriptedServer& server() const { return server_; }

 private:
  std::mutex lock_;
  std::map<const LoopbackServer::Connection*, std::string> paths_;
  ScriptedServer server_;
};

TEST(Robustness, FiftyClientsAtOnce) {
  PerClientServer per_client;
  const ScriptedServer& server = per_client.server();
  ASSERT_TRUE(server.ok());
  constexpr int kClients = 50;
  std::mutex lock;
  std::vector<std::string> faults;
  auto fault = [&](int client, const std::string& what) {
    std::lock_guard guard(lock);
    faults.push_back("client " + std::to_string(client) + ": " + what);
  };
  // A loaded machine may miss a 1000 ms wait now and then; a timed-out command is repeated
  // until a shared deadline (the clients that are done make room for the others), any other
  // wrong answer is a fault.
  const Stopwatch retry_watch;
  std::atomic<std::size_t> timeouts{0};
  auto with_retries = [&retry_watch, &timeouts](auto&& command) {
    int32_t result = command();
    while (result == ERR_TIMEOUT && retry_watch.ElapsedMs() < 60000) {
      timeouts.fetch_add(1);
      result = command();
    }
    return result;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string path = "films/c" + std::to_string(i) + ".ts";
      const std::string uri = server.Uri(path);
      FrameLog log;
      StubPtr stub = MakeStub();
      Halvic_SetCallback(stub.get(), &FrameLog::Callback, &log);
      HALVIC_StreamType type{};
      char text[HALVIC_DETAIL_MAX] = {};
      int32_t result = with_retries(
          [&] { return Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &type, text); });
      if (result != ERR_OK) return fault(i, "query gave " + std::to_string(result));
      if (text != "info:" + path) fault(i, std::string("stream information ") + text);
      result =
          with_retries([&] { return Halvic_ConnectByURI(stub.get(), uri.c_str(), kNoWindow, 1); });
      if (result != ERR_OK) return fault(i, "connect gave " + std::to_string(result));
      Halvic_AskForNextFrames(stub.get());
      if (!log.WaitForFrames(3, seconds(30))) return fault(i, "frames missing");
      const std::vector<std::string> frames = log.Frames();
      if (frames[0] != path + ":0" || frames[1] != path + ":1:" + std::string(3000, 's') ||
          frames[2] != kFrameEndText) {
        fault(i, "wrong frames");
      }
      Halvic_Disconnect(stub.get());
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // One connection a client, and one more at most for each command asked again after a time-out
  // (whose reply, still out, may make the client renew its connection).
  EXPECT_GE(server.loopback().ConnectionCount(), static_cast<std::size_t>(kClients));
  EXPECT_LE(server.loopback().ConnectionCount(), kClients + timeouts.load());
}

// A server that sends a frame and then unframed bytes without a pause: the frame reaches the
// host while the bytes keep coming, not once they stop.
TEST(Robustness, AFrameFollowedByAnEndlessStreamOfJunkIsDelivered) {
  std::atomic<bool> delivered{false};
  std::atomic<bool> junk_ended{false};
  std::atomic<long long> junk_sent{0};
  ScriptedServer server(
      [&](LoopbackServer::Connection& connection, std::uint8_t type, std::string_view) -> Segments {
        if (type == kFileInfoRequest) return {FileInfo("info")};
        if (type == kOpenRequest) return {OpenAck()};
        if (type != kNextFramesRequest) return {};
        const std::string junk(64 << 10, 'x');
        connection.Send(Frame("first"));
        const Stopwatch watch;
        while (!delivered.load() && watch.ElapsedMs() < 20000 && connection.Send(junk)) {
          junk_sent.fetch_add(static_cast<long long>(junk.size()));
        }
        junk_ended.store(true);
        return {};
      },
      milliseconds(0));
  ASSERT_TRUE(server.ok());
  struct Host {
    std::atomic<bool>* delivered;
    std::atomic<bool>* junk_ended;
    std::atomic<bool> during_junk{false};
    static void Callback(void* user, unsigned char* data, std::uint32_t length) {
      auto* self = static_cast<Host*>(user);
      if (std::string_view(reinterpret_cast<const char*>(data), length) != "first") return;
      self->during_junk.store(!self->junk_ended->load());
      self->delivered->store(true);
    }
  } host{&delivered, &junk_ended};
  StubPtr stub = MakeStub();
  ASSERT_EQ(Halvic_SetCallback(stub.get(), &Host::Callback, &host), ERR_OK);
  ASSERT_NO_FATAL_FAILURE(Open(stub.get(), server));
  ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return delivered.load(); }, seconds(60)));
  EXPECT_TRUE(host.during_junk.load())
      << "delivered only after " << junk_sent.load() << " bytes of junk had stopped coming";
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
}

}  // namespace
}  // namespace halvic::test
