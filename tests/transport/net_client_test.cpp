#include "transport/net_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/system.h"
#include "transport/send_queue.h"
#include "transport_fixture.h"

namespace halvic::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::uint8_t* AsBytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool SendText(NetClient& client, const std::string& text) {
  return client.Send(AsBytes(text), static_cast<std::uint32_t>(text.size()));
}

TEST_F(TransportTest, StartRefusesMissingArgumentsAndASecondStart) {
  Recorder& recorder = held;
  const SplitReceiver whole = BlockReceiver::Functions();
  std::vector<SplitReceiver> lacking(9, whole);
  lacking[0].reserve = nullptr;
  lacking[1].take = nullptr;
  lacking[2].has_room = nullptr;
  lacking[3].act = nullptr;
  lacking[4].report = nullptr;
  lacking[5].smallest_receive = 0;
  lacking[6].largest_receive = whole.smallest_receive - 1;
  lacking[7].smallest_receive = lacking[7].largest_receive = 0;
  lacking[8].idle = nullptr;
  for (const SplitReceiver& receiver : lacking) {
    EXPECT_FALSE(client.Start(receiver, &recorder.receiver, "127.0.0.1", server.port()));
  }
  EXPECT_FALSE(client.Start(whole, &recorder.receiver, nullptr, server.port()));
  EXPECT_FALSE(client.IsStarted());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_EQ(LogText(), "");

  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  EXPECT_FALSE(StartClient(recorder));
  EXPECT_TRUE(client.IsStarted());
  // The running connection is left alone: it still carries data, and no second one came.
  ASSERT_TRUE(SendText(client, "still here"));
  ASSERT_TRUE(server.WaitForReceived(0, 10, seconds(10)));
  EXPECT_EQ(server.Received(0), "still here");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(LogText(), "");
}

struct FailedStartCase {
  const char* host;
  bool live_port;  // the port of a listening server, to show the host text alone fails
};

TEST_F(TransportTest, FailedConnectionTakesAboutHalfASecondAndLogsOneLine) {
  const FailedStartCase cases[] = {
      {"127.0.0.1", false},
      {"", true},
  };
  std::size_t baseline = 0;
  for (const FailedStartCase& c : cases) {
    std::remove(log_path.c_str());
    NetClient failing;
    UsePrivateLog(failing);
    Recorder recorder;
    const std::uint16_t port = c.live_port ? server.port() : UnusedPort();
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(recorder.receiver.StartOn(failing, c.host, port)) << c.host;
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, milliseconds(450)) << c.host;
    EXPECT_LT(took, seconds(5)) << c.host;
    EXPECT_FALSE(failing.IsStarted());
    const std::string log = LogText();
    ASSERT_EQ(log.size(), 24u + 33u + 2u) << c.host << ": " << log;
    EXPECT_EQ(log.substr(23), " Create Client Socket Faild :10060\r\n") << c.host;
    EXPECT_FALSE(failing.Send(AsBytes("x"), 1));
    // Nothing of a failed start stays open (counted from the first, which may leave what the
    // socket layer keeps for the whole process).
    if (&c == &cases[0]) {
      baseline = SettledHandleCount(OpenHandleCount());
    } else {
      EXPECT_EQ(SettledHandleCount(baseline), baseline) << c.host;
    }
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(TransportTest, PortIsCutToItsLow16Bits) {
  FixedPortListener listener(4464);
  if (!listener.ok()) GTEST_SKIP() << "port 4464 of 127.0.0.1 is taken on this machine";
  Recorder& recorder = held;
  ASSERT_TRUE(recorder.receiver.StartOn(client, "127.0.0.1", 70000));
  EXPECT_TRUE(listener.AcceptOne(seconds(10)));
}

TEST_F(TransportTest, StartStopStartUsesAFreshConnectionAndTheSecondCallback) {
  Recorder& first = held;
  Recorder& second = held_second;
  ASSERT_TRUE(StartClient(first));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  client.Stop();
  EXPECT_FALSE(client.IsStarted());
  EXPECT_FALSE(SendText(client, "refused"));
  EXPECT_TRUE(server.WaitForPeerClosed(0, seconds(10)));

  BlockReceiver second_receiver(&Recorder::SecondCallback, &second);
  ASSERT_TRUE(second_receiver.StartOn(client, "127.0.0.1", server.port()));
  ASSERT_TRUE(server.WaitForConnections(2, seconds(10)));
  ASSERT_TRUE(server.At(1)->Send("abc"));
  ASSERT_TRUE(second.WaitFor([](Recorder& r) { return r.bytes.size() >= 3; }));
  EXPECT_EQ(second.Bytes(), "abc");
  EXPECT_EQ(second.second_callback_calls, second.blocks);
  EXPECT_EQ(first.Bytes(), "");
  EXPECT_EQ(first.Closes(), 0);
  ASSERT_TRUE(SendText(client, "xyz"));
  ASSERT_TRUE(server.WaitForReceived(1, 3, seconds(10)));
  EXPECT_EQ(server.Received(1), "xyz");
  EXPECT_EQ(server.Received(0), "");
  client.Stop();  // before second_receiver goes
}

TEST_F(TransportTest, SendsArriveWholeAndInOrder) {
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  const std::string messages[] = {
      "Phyde\x01"
      "films/a.mp4",
      Pattern(4096), Pattern(259, 5000), "end"};
  std::string all;
  for (const std::string& message : messages) {
    ASSERT_TRUE(SendText(client, message));
    all += message;
  }
  ASSERT_TRUE(server.WaitForReceived(0, all.size(), seconds(20)));
  EXPECT_EQ(server.Received(0), all);
}

// Sends go out from the calling thread while nothing is queued and through the send thread
// otherwise (a busy socket, another sender). Two host threads sending at once, as fast as the
// send queue's bound lets a sender be ahead of its peer: every message arrives whole and once,
// each thread's in its order.
TEST_F(TransportTest, SendsFromTwoThreadsArriveWholeOnceAndInOrder) {
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  constexpr int kMessages = 1500;
  auto message = [](int thread, int seq) {
    char head[32];
    const int size = 16 + (seq * 131 + thread * 977) % 4000;
    std::snprintf(head, sizeof head, "<%d%06d%04d", thread, seq, size);
    std::string text(head);
    text += std::string(static_cast<std::size_t>(size) - text.size(),
                        static_cast<char>('a' + (seq + thread) % 26));
    return text;
  };
  std::size_t total = 0;
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kMessages; ++i) total += message(t, i).size();
  }
  std::atomic<bool> all_sent{true};
  // A peer more than the bound behind is a broken connection (tested apart): stay within half
  // of it, whatever the speed of the machine's server thread.
  std::atomic<std::size_t> accepted{0};
  constexpr std::size_t kAhead = SendQueue::kCapacity / 2;
  auto sender = [&](int thread) {
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = message(thread, i);
      const std::size_t sent = accepted.load();
      if (sent > kAhead) server.WaitForReceived(0, sent - kAhead, seconds(30));
      if (SendText(client, text)) {
        accepted += text.size();
      } else {
        all_sent = false;
      }
    }
  };
  std::thread first(sender, 0), second(sender, 1);
  first.join();
  second.join();
  EXPECT_TRUE(all_sent.load());
  ASSERT_TRUE(server.WaitForReceived(0, total, seconds(30)));
  const std::string got = server.Received(0);
  ASSERT_EQ(got.size(), total);
  int next[2] = {0, 0};
  for (std::size_t at = 0; at < got.size();) {
    ASSERT_EQ(got[at], '<') << "at " << at;
    const int thread = got[at + 1] - '0';
    ASSERT_TRUE(thread == 0 || thread == 1) << "at " << at;
    const int seq = std::stoi(got.substr(at + 2, 6));
    ASSERT_EQ(seq, next[thread]) << "thread " << thread;
    const std::string expected = message(thread, seq);
    ASSERT_EQ(got.compare(at, expected.size(), expected), 0) << "message " << seq;
    ++next[thread];
    at += expected.size();
  }
  EXPECT_EQ(next[0], kMessages);
  EXPECT_EQ(next[1], kMessages);
}

TEST_F(TransportTest, SendRefusesWhatDoesNotFitOrIsMissing) {
  Recorder& recorder = held;
  const std::string big = Pattern(4097);
  EXPECT_FALSE(client.Send(AsBytes(big), 5));  // not started
  ASSERT_TRUE(StartClient(recorder));
  struct Refused {
    const std::uint8_t* data;
    std::uint32_t count;
  };
  const Refused refused[] = {
      {nullptr, 5}, {AsBytes(big), 0}, {AsBytes(big), 4097}, {AsBytes(big), 0xFFFFFFFFu}};
  for (const Refused& r : refused) EXPECT_FALSE(client.Send(r.data, r.count)) << r.count;
  // A message sent after the refusals arrives alone: nothing of them reached the socket.
  ASSERT_TRUE(client.Send(AsBytes(big), 4096));
  ASSERT_TRUE(server.WaitForReceived(0, 4096, seconds(10)));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.Received(0), big.substr(0, 4096));
}

// A receive asks for what the last ones filled: a quiet connection keeps to the smallest, a
// busy one grows to the largest; the bytes arrive whole and in order either way.
TEST_F(TransportTest, ReceivesFollowWhatTheLastOnesFilled) {
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  ASSERT_TRUE(server.At(0)->Send("0123456789"));
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.bytes.size() >= 10; }));
  EXPECT_EQ(recorder.blocks, 1);
  EXPECT_EQ(recorder.largest, 10u);

  const std::string small = Pattern(40000);
  for (std::size_t at = 0; at < small.size(); at += 4000) {
    ASSERT_TRUE(server.At(0)->Send(small.substr(at, 4000)));
    ASSERT_TRUE(recorder.WaitFor([&](Recorder& r) { return r.bytes.size() >= 10 + at + 4000; }));
  }
  EXPECT_LE(recorder.largest, BlockReceiver::kSmallestReceive);

  // A flood fills every receive: they grow, to the largest and no further.
  const std::string big = Pattern(32u << 20, 40000);
  std::thread sender([&] { server.At(0)->Send(big); });
  const std::size_t total = 10 + small.size() + big.size();
  ASSERT_TRUE(recorder.WaitFor([&](Recorder& r) { return r.bytes.size() >= total; }, seconds(60)));
  sender.join();
  EXPECT_TRUE(recorder.Bytes() == "0123456789" + small + big);
  EXPECT_GT(recorder.largest, BlockReceiver::kSmallestReceive);
  EXPECT_LE(recorder.largest, BlockReceiver::kLargestReceive);
  EXPECT_EQ(recorder.Closes(), 0);
}

// A connection that goes quiet tells its receiver so twice (it gives back what it keeps for a
// busy stream, then the allocator's free memory), in that order and no more; again only after
// bytes came.
TEST_F(TransportTest, AQuietConnectionTellsItsReceiverTwiceOnceItIdles) {
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  ASSERT_TRUE(Eventually([&] { return recorder.receiver.Idles() == 2; }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(NetClient::kDeepIdleWaitMs + NetClient::kIdleWaitMs));
  EXPECT_EQ(recorder.receiver.Idles(), 2);
  ASSERT_TRUE(server.At(0)->Send("wake"));
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.bytes == "wake"; }));
  EXPECT_TRUE(Eventually([&] { return recorder.receiver.Idles() == 4; }, seconds(10)));
  EXPECT_EQ(recorder.Closes(), 0);
}

TEST_F(TransportTest, ServerClosingGivesOneReportAndStops) {
  for (bool reset : {false, true}) {
    Recorder recorder;
    const std::size_t index = server.ConnectionCount();
    ASSERT_TRUE(StartClient(recorder));
    ASSERT_TRUE(server.WaitForConnections(index + 1, seconds(10)));
    ASSERT_TRUE(server.At(index)->Send("last words"));
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.bytes.size() >= 10; }));
    server.At(index)->Close(reset);
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.closes > 0; })) << reset;
    EXPECT_TRUE(Eventually([&] { return !client.IsStarted(); })) << reset;
    EXPECT_FALSE(SendText(client, "after"));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(recorder.Closes(), 1) << reset;
    EXPECT_EQ(recorder.data_after_close, 0);
    client.Stop();
  }
}

TEST_F(TransportTest, HostStopWhileAReceiveWaitsReportsNothing) {
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  std::this_thread::sleep_for(milliseconds(50));  // the receive is pending by now
  client.Stop();
  EXPECT_TRUE(server.WaitForPeerClosed(0, seconds(10)));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(recorder.Closes(), 0);
  client.Stop();  // a second stop does nothing
  EXPECT_EQ(recorder.Closes(), 0);
}

// The client's way: on (null, 0) it stops the transport from the receive thread, while its
// frame callback on the delivery thread may stop it too. Neither may wait for the other.
struct StoppingRecorder : Recorder {
  StoppingRecorder() : Recorder(&StoppingRecorder::Callback, this) {}
  NetClient* client = nullptr;
  std::atomic<int> stops{0};

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<StoppingRecorder*>(user);
    if (data != nullptr) std::this_thread::sleep_for(milliseconds(30));
    self->client->Stop();
    self->stops.fetch_add(1);
    self->Record(data, length);
  }
};

TEST_F(TransportTest, StopInsideCallbacksNeverWaits) {
  StoppingRecorder recorder;
  recorder.client = &client;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  ASSERT_TRUE(server.At(0)->Send("data"));
  server.At(0)->Close();
  ASSERT_TRUE(Eventually([&] { return recorder.stops.load() >= 1 && !client.IsStarted(); }));
  auto host_stop = std::async(std::launch::async, [&] { client.Stop(); });
  ASSERT_EQ(host_stop.wait_for(seconds(20)), std::future_status::ready);
  // Whatever ran, no call begins once the host's stop has returned.
  const int calls = recorder.stops.load();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(recorder.stops.load(), calls);
  EXPECT_LE(recorder.Closes(), 1);
}

TEST_F(TransportTest, ConcurrentStopsHaveOneEffect) {
  for (int round = 0; round < 3; ++round) {
    Recorder recorder;
    ASSERT_TRUE(StartClient(recorder));
    const std::size_t index = static_cast<std::size_t>(round);
    ASSERT_TRUE(server.WaitForConnections(index + 1, seconds(10)));
    std::atomic<bool> go{false};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 8; ++i) {
      stoppers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        client.Stop();
      });
    }
    go = true;
    // In the last round the server closes at the same moment: transport threads stop too.
    if (round == 2) server.At(index)->Close(true);
    for (auto& stopper : stoppers) stopper.join();
    EXPECT_FALSE(client.IsStarted());
    if (round < 2) {
      EXPECT_TRUE(server.WaitForPeerClosed(index, seconds(10)));
    }
    EXPECT_LE(recorder.Closes(), round == 2 ? 1 : 0);
  }
  Recorder& again = held;
  ASSERT_TRUE(StartClient(again));
  ASSERT_TRUE(server.WaitForConnections(4, seconds(10)));
  ASSERT_TRUE(server.At(3)->Send("ok"));
  EXPECT_TRUE(again.WaitFor([](Recorder& r) { return r.bytes == "ok"; }));
}

struct WatchedRecorder : Recorder {
  WatchedRecorder() : Recorder(&WatchedRecorder::Callback, this) {}
  std::atomic<bool> inside{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> late{0};

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<WatchedRecorder*>(user);
    self->inside = true;
    if (self->stop_returned.load()) self->late.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    self->Record(data, length);
    self->inside = false;
  }
};

TEST_F(TransportTest, NoCallbackRunsOrBeginsAfterHostStop) {
  WatchedRecorder recorder;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  LoopbackServer::Connection* connection = server.At(0);
  std::thread sender([connection] { connection->Send(Pattern(8 << 20)); });
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.blocks >= 20; }));
  client.Stop();
  recorder.stop_returned = true;
  EXPECT_FALSE(recorder.inside.load());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(recorder.late.load(), 0);
  EXPECT_EQ(recorder.Closes(), 0);
  connection->Close();
  sender.join();
}

struct DestroyingRecorder : Recorder {
  DestroyingRecorder() : Recorder(&DestroyingRecorder::Callback, this) {}
  NetClient* client = nullptr;
  bool on_close = false;
  std::atomic<bool> claimed{false};
  std::atomic<bool> destroyed{false};  // the last thing a callback touches

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<DestroyingRecorder*>(user);
    const bool trigger = (data == nullptr) == self->on_close;
    self->Record(data, length);
    if (trigger && !self->claimed.exchange(true)) {
      delete self->client;  // on the transport's own thread, inside its callback
      self->destroyed.store(true);
    }
  }
};

TEST_F(TransportTest, DestroyedInsideItsOwnCallback) {
  const std::size_t baseline = SettledHandleCount(OpenHandleCount());
  for (bool on_close : {false, true}) {
    DestroyingRecorder recorder;
    recorder.on_close = on_close;
    recorder.client = new NetClient;
    UsePrivateLog(*recorder.client);
    const std::size_t index = server.ConnectionCount();
    ASSERT_TRUE(StartClient(recorder, *recorder.client));
    ASSERT_TRUE(server.WaitForConnections(index + 1, seconds(10)));
    ASSERT_TRUE(server.At(index)->Send(Pattern(20000)));
    if (on_close) {
      ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.bytes.size() >= 20000; }));
      server.At(index)->Close();
    }
    ASSERT_TRUE(Eventually([&] { return recorder.destroyed.load(); })) << on_close;
    if (!on_close) {
      EXPECT_TRUE(server.WaitForPeerClosed(index, seconds(10)));
    }
  }
  ASSERT_TRUE(server.WaitForAllClosed(seconds(10)));
  // The threads ran out on their own and took the sockets with them.
  EXPECT_EQ(SettledHandleCount(baseline), baseline);
}

// Destroyed inside a delivery while another thread is still inside its report of a broken
// connection (here the send thread's, for a send that failed): that report calls into the same
// owner, so the destruction must wait for it to return.
struct RacingOwner {
  BlockReceiver receiver{&RacingOwner::Callback, this};
  NetClient* client = nullptr;
  std::atomic<bool> report_entered{false};
  std::atomic<bool> report_done{false};
  std::atomic<int> destroyed_after_report{-1};

  std::atomic<bool> destroying{false};

  static platform::IoStatus FailingSend(void*, const std::uint8_t*, std::uint32_t,
                                        std::uint32_t* sent) {
    *sent = 0;
    return platform::IoStatus::kFailed;
  }

  static void Callback(const std::uint8_t* data, std::uint32_t /*length*/, void* user) {
    auto* self = static_cast<RacingOwner*>(user);
    if (data == nullptr) {
      self->report_entered.store(true);
      // Held until the delivery has begun the destruction, however late its thread runs: the
      // stop that follows this report would drop the block not yet delivered. Then a while
      // longer, for a destruction that does not wait to show.
      for (int i = 0; i < 4000 && !self->destroying.load(); ++i) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      std::this_thread::sleep_for(milliseconds(300));
      self->report_done.store(true);
      return;
    }
    if (self->client == nullptr) return;
    // The failing send is made from here, so that no other thread touches the client.
    SendText(*self->client, "x");
    for (int i = 0; i < 2000 && !self->report_entered.load(); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    NetClient* client = std::exchange(self->client, nullptr);
    self->destroying.store(true);
    delete client;
    self->destroyed_after_report.store(self->report_done.load() ? 1 : 0);
  }
};

TEST_F(TransportTest, DestroyedInsideADeliveryWaitsForTheBrokenConnectionReportInProgress) {
  RacingOwner owner;
  owner.client = new NetClient;
  UsePrivateLog(*owner.client);
  owner.client->SetSendHookForTest(&RacingOwner::FailingSend, nullptr);
  const std::size_t index = server.ConnectionCount();
  ASSERT_TRUE(owner.receiver.StartOn(*owner.client, "127.0.0.1", server.port()));
  ASSERT_TRUE(server.WaitForConnections(index + 1, seconds(10)));
  ASSERT_TRUE(server.At(index)->Send("one block"));
  ASSERT_TRUE(Eventually([&] { return owner.destroyed_after_report.load() != -1; }));
  EXPECT_TRUE(owner.report_entered.load());
  EXPECT_EQ(owner.destroyed_after_report.load(), 1);
}

// A peer that sends and closes at once, to a client that reads slower: the close is reported
// only after every byte that came before it has been delivered, in order.
struct LaggingRecorder : Recorder {
  LaggingRecorder() : Recorder(&LaggingRecorder::Callback, this) {}
  std::atomic<bool> lagged{false};
  std::size_t bytes_at_close = 0;

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<LaggingRecorder*>(user);
    if (data != nullptr && !self->lagged.exchange(true)) {
      std::this_thread::sleep_for(milliseconds(300));  // the close arrives meanwhile
    }
    if (data == nullptr) self->bytes_at_close = self->Bytes().size();
    self->Record(data, length);
  }
};

TEST_F(TransportTest, CloseIsReportedAfterEveryByteReceivedBeforeIt) {
  for (const std::size_t total : {std::size_t{5000}, std::size_t{3} << 20}) {
    LaggingRecorder recorder;
    const std::size_t index = server.ConnectionCount();
    ASSERT_TRUE(StartClient(recorder));
    ASSERT_TRUE(server.WaitForConnections(index + 1, seconds(10)));
    const std::string sent = Pattern(total);
    ASSERT_TRUE(server.At(index)->Send(sent));
    server.At(index)->Close();
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.closes == 1; }, seconds(30))) << total;
    EXPECT_EQ(recorder.bytes_at_close, total);
    EXPECT_TRUE(recorder.Bytes() == sent) << total;
    EXPECT_EQ(recorder.data_after_close, 0);
    EXPECT_TRUE(Eventually([&] { return !client.IsStarted(); }));
    client.Stop();
    EXPECT_EQ(recorder.Closes(), 1);
  }
}

struct ThreadFailureCase {
  NetClient::Thread thread;
  int code;
  const char* line;
};

TEST_F(TransportTest, FailedStartReleasesEverythingAndCanBeRetried) {
  {  // the first start makes what lives as long as the process (socket-layer helpers)
    Recorder warm;
    ASSERT_TRUE(StartClient(warm));
    client.Stop();
  }
  ASSERT_TRUE(server.WaitForPeerClosed(0, seconds(10)));
  // The baseline is taken once the server's side has let go too, as every count below is.
  ASSERT_TRUE(server.WaitForAllClosed(seconds(10)));
  const std::size_t baseline = SettledHandleCount(OpenHandleCount());
  const ThreadFailureCase cases[] = {
      {NetClient::kWorkThread, 8, " Create WorkThread Faild With Error 8\r\n"},
      {NetClient::kRecvThread, 12, " Create RecvThread Faild With Error 12\r\n"},
      {NetClient::kSendThread, 1455, " Create SEND Thred Faild With Error 1455\r\n"},
  };
  for (const ThreadFailureCase& c : cases) {
    std::remove(log_path.c_str());
    Recorder recorder;
    client.FailThreadForTest(c.thread, c.code);
    const std::size_t index = server.ConnectionCount();
    EXPECT_FALSE(StartClient(recorder));
    EXPECT_FALSE(client.IsStarted());
    const std::string log = LogText();
    ASSERT_GT(log.size(), 23u);
    EXPECT_EQ(log.substr(23), c.line);
    EXPECT_TRUE(server.WaitForPeerClosed(index, seconds(10)));
    ASSERT_TRUE(server.WaitForAllClosed(seconds(10)));
    EXPECT_EQ(SettledHandleCount(baseline), baseline) << c.line;
    EXPECT_EQ(recorder.Closes(), 0);

    client.FailThreadForTest(c.thread, 0);
    ASSERT_TRUE(StartClient(recorder));
    ASSERT_TRUE(server.WaitForConnections(index + 2, seconds(10)));
    ASSERT_TRUE(server.At(index + 1)->Send("retry")) << c.line;
    EXPECT_TRUE(recorder.WaitFor([](Recorder& r) { return r.bytes == "retry"; }));
    client.Stop();
  }
}

// A slow consumer: the receive thread stops reading once the receiver has no room, so the
// server is held back by TCP instead of the queue growing. Nothing is lost or reordered. The
// receiver asks for no more than its bound leaves, and for a block at least.
constexpr std::size_t kSlack = BlockReceiver::kSmallestRoom;
struct SlowConsumer {
  BlockReceiver receiver{&SlowConsumer::Callback, this};
  NetClient* client = nullptr;
  std::atomic<std::size_t> offset{0};
  std::atomic<std::size_t> mismatches{0};
  std::atomic<int> closes{0};
  std::atomic<bool> held_back{false};
  std::atomic<std::size_t> bytes_while_held{0};

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<SlowConsumer*>(user);
    if (data == nullptr) {
      self->closes.fetch_add(1);
      return;
    }
    if (self->offset.load() == 0) {
      // Stall on the first block until the queue has filled up to its bound, then watch
      // that it stays there: the socket is not read meanwhile.
      Eventually([&] { return self->receiver.QueuedBytes() + kSlack >= BlockReceiver::kBound; },
                 seconds(30));
      std::this_thread::sleep_for(milliseconds(300));
      self->bytes_while_held = self->receiver.QueuedBytes();
      self->held_back = true;
    }
    std::size_t at = self->offset.load();
    for (std::uint32_t i = 0; i < length; ++i) {
      if (data[i] != PatternByte(at + i)) self->mismatches.fetch_add(1);
    }
    self->offset.store(at + length);
  }
};

TEST_F(TransportTest, SlowConsumerHoldsTheServerBack) {
  constexpr std::size_t kTotal = 64u << 20;
  SlowConsumer consumer;
  consumer.client = &client;
  ASSERT_TRUE(consumer.receiver.StartOn(client, "127.0.0.1", server.port()));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  LoopbackServer::Connection* connection = server.At(0);
  std::atomic<bool> all_sent{false};
  std::thread sender([&] {
    const std::string chunk = Pattern(kTotal);
    all_sent = connection->Send(chunk);
  });
  ASSERT_TRUE(Eventually([&] { return consumer.held_back.load(); }, seconds(60)));
  EXPECT_GE(consumer.bytes_while_held.load() + kSlack, BlockReceiver::kBound);
  EXPECT_LE(consumer.bytes_while_held.load(), BlockReceiver::kBound + kSlack);
  EXPECT_TRUE(Eventually([&] { return consumer.offset.load() >= kTotal; }, seconds(120)));
  EXPECT_LE(consumer.receiver.PeakBytes(), BlockReceiver::kBound + kSlack);
  EXPECT_EQ(consumer.offset.load(), kTotal);
  EXPECT_EQ(consumer.mismatches.load(), 0u);
  EXPECT_EQ(consumer.closes.load(), 0);
  sender.join();
  EXPECT_TRUE(all_sent.load());
  client.Stop();  // before the consumer goes
}

// The system's buffers of a connection stay at the sizes the transport gives them while a fast
// stream flows (left to itself the system grows the receive buffer to megabytes on it): the
// receive buffer at the receiver's, the send buffer at the transport's own. The system may
// report up to twice the size asked for (room for its bookkeeping), or cap it lower (never
// below half of it, with the caps our systems have).
TEST_F(TransportTest, ConnectionBuffersStayAtTheirSizesWhileAStreamFlows) {
  constexpr std::size_t kTotal = 24u << 20;
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  ASSERT_TRUE(server.At(0)->Send(Pattern(kTotal)));
  ASSERT_TRUE(recorder.WaitFor([&](Recorder& r) { return r.bytes.size() >= kTotal; }, seconds(60)));
  EXPECT_EQ(recorder.Bytes(), Pattern(kTotal));
  std::uint32_t send_bytes = 0;
  std::uint32_t receive_bytes = 0;
  ASSERT_TRUE(client.ReadBufferBytesForTest(&send_bytes, &receive_bytes));
  EXPECT_GE(receive_bytes, BlockReceiver::kSystemReceiveBuffer / 2);
  EXPECT_LE(receive_bytes, 2 * BlockReceiver::kSystemReceiveBuffer);
  EXPECT_GE(send_bytes, ClientSocket::kSendBufferBytes / 2);
  EXPECT_LE(send_bytes, 2 * ClientSocket::kSendBufferBytes);
  client.Stop();
  EXPECT_FALSE(client.ReadBufferBytesForTest(&send_bytes, &receive_bytes));
}

// Once the receive thread has handed a command its answer and the socket is empty, it parks:
// the next command's own thread receives the answer, while the receive thread takes what no
// command waits for again after a request that is not a command, and still sees the peer's close.
TEST_F(TransportTest, AParkedReceiveThreadLeavesAnswersToTheCommandsThread) {
  if (!platform::CanWaitForPeerEnd()) GTEST_SKIP() << "the receive thread never parks here";
  server.SetResponder(
      [](LoopbackServer::Connection& connection, std::string_view arrived, std::string_view) {
        for (char request : arrived) connection.Send(request == 'Q' ? "A" : "frames");
      });
  Recorder& recorder = held;
  recorder.receiver.AnswerBlocksMarked('A');
  ASSERT_TRUE(StartClient(recorder));
  const std::uint8_t command = 'Q';
  // The first answer comes to the receive thread, which then parks; a command sent before it
  // parked is answered the same way, so a few may go before one finds it parked.
  NetClient::HostReceive turn = NetClient::HostReceive::kNotParked;
  for (int sent = 1; sent <= 50 && turn != NetClient::HostReceive::kReceived; ++sent) {
    ASSERT_TRUE(client.SendCommand(&command, 1));
    turn = client.ReceiveForCommand(10000);
    if (turn != NetClient::HostReceive::kReceived) {
      ASSERT_TRUE(Eventually([&] { return recorder.receiver.Answers() >= sent; }));
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ASSERT_EQ(turn, NetClient::HostReceive::kReceived);
  EXPECT_EQ(recorder.receiver.LastAnswerThread(), std::this_thread::get_id());
  // Still parked: the next one comes here too.
  const int answers = recorder.receiver.Answers();
  ASSERT_TRUE(client.SendCommand(&command, 1));
  EXPECT_EQ(client.ReceiveForCommand(10000), NetClient::HostReceive::kReceived);
  EXPECT_EQ(recorder.receiver.Answers(), answers + 1);

  // A request that is not a command: its bytes reach the host through the delivery thread.
  ASSERT_TRUE(SendText(client, "F"));
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.bytes == "frames"; }));

  // Parked again after a command's answer, the receive thread still reports the peer's close.
  ASSERT_TRUE(client.SendCommand(&command, 1));
  ASSERT_TRUE(Eventually([&] { return recorder.receiver.Answers() == answers + 2; }));
  server.At(0)->Close();
  EXPECT_TRUE(recorder.WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_EQ(recorder.Bytes(), "frames");
}

struct PriorityRecorder : Recorder {
  PriorityRecorder() : Recorder(&PriorityRecorder::Callback, this) {}
  std::atomic<int> delivery{0};
  std::atomic<int> receive{0};

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<PriorityRecorder*>(user);
    // Data come on the delivery thread, the close report on the receive thread.
    (data != nullptr ? self->delivery : self->receive) = CurrentThreadPriority();
    self->Record(data, length);
  }
};

TEST_F(TransportTest, DeliveryThreadRunsAtTheHighestAllowedPriority) {
  int allowed = 0;
  std::thread probe([&] {
    platform::RaiseCurrentThreadPriority();
    allowed = CurrentThreadPriority();
  });
  probe.join();
  const int normal = CurrentThreadPriority();
  PriorityRecorder recorder;
  ASSERT_TRUE(StartClient(recorder));
  ASSERT_TRUE(server.WaitForConnections(1, seconds(10)));
  ASSERT_TRUE(server.At(0)->Send("x"));
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.blocks == 1; }));
  server.At(0)->Close();
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.closes == 1; }));
  client.Stop();
  EXPECT_EQ(recorder.delivery.load(), allowed);
  EXPECT_EQ(recorder.receive.load(), normal);
}

struct ScriptedSends {
  platform::IoStatus status;
  std::atomic<int> calls{0};

  static platform::IoStatus Send(void* context, const std::uint8_t*, std::uint32_t,
                                 std::uint32_t* sent) {
    auto* self = static_cast<ScriptedSends*>(context);
    self->calls.fetch_add(1);
    *sent = 0;
    return self->status;
  }
};

TEST_F(TransportTest, SendThatCannotCompleteStopsTheTransport) {
  struct Case {
    platform::IoStatus status;
    int calls;   // sends made for the block
    int closes;  // (null, 0) reports
  };
  const Case cases[] = {
      {platform::IoStatus::kOk, 6, 1},       // six sends that take nothing
      {platform::IoStatus::kFailed, 1, 1},   // a socket error
      {platform::IoStatus::kAborted, 1, 0},  // the abort is no news for the client
  };
  for (const Case& c : cases) {
    Recorder recorder;
    ScriptedSends sends;
    sends.status = c.status;
    NetClient scripted;
    UsePrivateLog(scripted);
    scripted.SetSendHookForTest(&ScriptedSends::Send, &sends);
    ASSERT_TRUE(StartClient(recorder, scripted));
    ASSERT_TRUE(SendText(scripted, "request"));
    EXPECT_TRUE(Eventually([&] { return !scripted.IsStarted(); }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(sends.calls.load(), c.calls);
    EXPECT_EQ(recorder.Closes(), c.closes);
  }
}

TEST_F(TransportTest, SendingToAResetConnectionRaisesNoSignal) {
  WatchBrokenPipeSignal();
  server.SetResponder([](LoopbackServer::Connection& connection, std::string_view,
                         std::string_view) { connection.Close(true); });
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  const std::string block = Pattern(4096);
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (SendText(client, block) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // A send is refused from the moment the queue overflows; the stop follows the report.
  EXPECT_TRUE(Eventually([&] { return !client.IsStarted(); }));
  EXPECT_TRUE(recorder.WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_EQ(BrokenPipeSignals(), 0);
}

TEST_F(TransportTest, PeerThatStopsReadingBreaksTheConnectionAtTheSendBound) {
  // The server reads the first bytes and then no more, until the test lets it go. The flag
  // outlives this body: the server's reader may call the responder again while it drains.
  auto released = std::make_shared<std::atomic<bool>>(false);
  server.SetResponder([released](LoopbackServer::Connection&, std::string_view, std::string_view) {
    while (!released->load()) std::this_thread::sleep_for(milliseconds(5));
  });
  Recorder& recorder = held;
  ASSERT_TRUE(StartClient(recorder));
  const std::string block = Pattern(4096);
  std::size_t accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (SendText(client, block) && std::chrono::steady_clock::now() < deadline) {
    accepted += block.size();
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "every request was taken";
  EXPECT_TRUE(recorder.WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_TRUE(Eventually([&] { return !client.IsStarted(); }));
  // The queue reached its bound and never passed it.
  EXPECT_LE(client.SendQueuePeakBytes(), SendQueue::kCapacity);
  EXPECT_GT(client.SendQueuePeakBytes() + block.size(), SendQueue::kCapacity);
  EXPECT_GE(accepted, SendQueue::kCapacity);
  EXPECT_FALSE(SendText(client, "after"));
  released->store(true);
  client.Stop();
  EXPECT_EQ(recorder.Closes(), 1);
}

}  // namespace
}  // namespace halvic::test
