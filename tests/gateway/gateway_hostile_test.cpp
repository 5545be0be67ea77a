// The gateway as a hostile client meets it, over plain sockets: heads without end, bodies of
// every kind, smuggled requests, floods of fields, pipelines, idle and slow connections. Each
// answer is checked, whether the connection then closes, and how much the gateway's memory grew.
#include <sys/resource.h>
#include <sys/socket.h>

#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/gateway_harness.h"

namespace halvic::gateway_test {
namespace {

using apps_test::TempDir;

constexpr std::size_t kFileSize = 100'000;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Generous: every case sends far more than this, and a gateway that buffers it grows by it all.
constexpr std::uint64_t kGrowthLimitKib = 24 << 10;

std::string Repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text.append(piece);
  return text;
}

// What Attack saw on one connection. The two vectors run in step, in the order the answers came,
// and each head is stored without the blank line that ends it.
struct Outcome {
  std::vector<int> statuses;
  std::vector<std::string> heads;
  bool closed = false;
  std::uint64_t growth_kib = 0;
};

// SetUp only writes the file. Each test calls Start itself, with its own gateway arguments, and
// must do so before port() or Attack, which use rig_. The root directory is declared ahead of rig_
// and so outlives the server that serves it.
class GatewayHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bytes = apps_test::PatternBytes(kFileSize, 5);
    apps_test::WriteFile(root_.path() / "blob.bin", bytes);
    // The same bytes as a string, to compare with response bodies directly.
    file_.assign(bytes.begin(), bytes.end());
  }
  void Start(std::vector<std::string> args = {}) {
    rig_ = std::make_unique<GatewayRig>(apps_test::TestOptions(root_.path()), std::move(args));
  }
  std::uint16_t port() const { return rig_->gateway->port(); }

  // Sends `head`, then `filler` again and again up to `total` bytes (or until the gateway stops
  // taking them), while reading every answer that comes back.
  Outcome Attack(const std::string& head, const std::string& filler = {}, std::size_t total = 0) {
    Outcome outcome;
    // Watching begins before the connection is made, so everything the gateway allocates for it
    // counts as growth.
    RssWatch watch(*rig_->gateway);
    HttpSocket socket(port());
    // Sending needs its own thread: the gateway may answer and stop reading while bytes are still
    // on their way, and a single thread stuck in Send would not get to the answer.
    std::thread sender([&] {
      if (!socket.Send(head)) return;
      // A total of 0 sends the head alone. With 64 KiB of filler and 256 MiB in total there are at
      // most 4096 rounds, fewer once Send fails because the gateway closed or took nothing for 5
      // s.
      for (std::size_t sent = 0; sent < total && socket.Send(filler); sent += filler.size()) {
      }
    });
    for (;;) {
      const std::string response = socket.ReadResponse(15s);
      // Empty means that the connection ended or that no whole answer came in 15 s; ClosedWithin
      // below tells the two apart.
      if (response.empty()) break;
      outcome.statuses.push_back(StatusOf(response));
      outcome.heads.push_back(response.substr(0, response.find("\r\n\r\n")));
    }
    // Has to come before the shutdown, which ends reading on this side and would make any
    // connection look closed. The shutdown then frees a sender still blocked in send, so the join
    // can return.
    outcome.closed = socket.ClosedWithin(2s);
    ::shutdown(socket.fd(), SHUT_RDWR);
    sender.join();
    outcome.growth_kib = watch.GrowthKib();
    return outcome;
  }

  TempDir root_;
  std::string file_;
  std::unique_ptr<GatewayRig> rig_;
};

TEST_F(GatewayHostileTest, BodiesAndBrokenHeadsAreRefusedAndClosedWithoutBuffering) {
  Start();
  const std::string host = " HTTP/1.1\r\nHost: x\r\n";
  const std::string br(809, '\x8b');  // compressed bytes that would inflate a thousandfold
  // The size line is hexadecimal: 10000 is 0x10000, or 65536 bytes. Each repetition is a complete
  // chunk and no zero-size chunk follows, so the body stays well formed and does not end.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    std::size_t total;
    std::vector<int> statuses;
  };
  // The expected statuses follow what is refused first: 405 for the method even when a body comes
  // with it, 413 for a body on a GET, 414 for the target and 431 for the fields. The million
  // fields are 6,000,000 bytes of 6-byte lines, sent 10,000 lines at a time. The 101 fields are
  // Host and 100 others.
  const Case cases[] = {
      {"POST of an encoded body",
       "POST /blob.bin" + host + "Content-Encoding: br\r\nContent-Length: 809\r\n\r\n" + br,
       {},
       0,
       {405}},
      {"GET with an encoded body",
       "GET /blob.bin" + host + "Content-Encoding: br\r\nContent-Length: 809\r\n\r\n" + br,
       {},
       0,
       {413}},
      {"256 MiB chunked body",
       "POST /blob.bin" + host + "Transfer-Encoding: chunked\r\n\r\n",
       chunk,
       256 * kMiB,
       {405}},
      {"chunked GET",
       "GET /blob.bin" + host + "Transfer-Encoding: chunked\r\n\r\n",
       chunk,
       256 * kMiB,
       {413}},
      // Without a length a request has no body: what follows is read as the next request.
      {"body with no length",
       "POST /blob.bin" + host + "\r\n",
       std::string(0x10000, 'z'),
       256 * kMiB,
       {405, 414}},
      {"request line with no end", "GET /", std::string(0x10000, 'a'), 256 * kMiB, {414}},
      {"header line with no end",
       "GET /blob.bin" + host + "X-Long: ",
       std::string(0x10000, 'a'),
       256 * kMiB,
       {431}},
      {"a million small fields",
       "GET /blob.bin" + host,
       Repeated("X: a\r\n", 10000),
       6'000'000,
       {431}},
      {"101 fields", "GET /blob.bin" + host + Repeated("X: a\r\n", 100) + "\r\n", {}, 0, {431}},
      {"16 KiB of fields",
       "GET /blob.bin" + host + "X: " + std::string(17000, 'a') + "\r\n\r\n",
       {},
       0,
       {431}},
      {"17 KiB target", "GET /" + std::string(17000, 'a') + host + "\r\n", {}, 0, {414}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Attack(c.head, c.filler, c.total);
    // Compares the whole list, so an extra answer fails the case just as a wrong one does.
    EXPECT_EQ(outcome.statuses, c.statuses);
    EXPECT_TRUE(outcome.closed) << "the connection stayed open";
    for (const auto& head : outcome.heads) {
      if (StatusOf(head) == 405) {
        EXPECT_EQ(HeaderOf(head, "Allow"), "GET, HEAD") << head;
      }
    }
    std::cout << "[ rss      ] " << c.name << ": +" << outcome.growth_kib << " KiB\n";
    // The growth is printed for every build but judged only where the figure is the gateway's own.
    if (kMeasuresMemory) {
      EXPECT_LT(outcome.growth_kib, kGrowthLimitKib);
    }
  }
}

TEST_F(GatewayHostileTest, ABodyIsNeverReadAsAnotherRequest) {
  Start();
  // The body is itself a complete request. A gateway that lost track of where the body begins or
  // ends would answer it, and a second status would show up.
  const std::string hidden = "GET /hidden.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  // The length given is the true size of the hidden request, so what varies is how the body is
  // framed: one length, repeated lengths, or a length beside a transfer coding.
  const std::pair<const char*, std::string> cases[] = {
      {"GET with a length", "Content-Length: " + length + "\r\n"},
      {"two lengths", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n"},
      {"a length list", "Content-Length: " + length + ", " + length + "\r\n"},
      {"length then chunked", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n"},
      {"gzip then length", "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n"},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    const Outcome outcome =
        Attack("GET /blob.bin HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + hidden);
    // An assertion, not an expectation, because the next lines index the first element.
    ASSERT_EQ(outcome.statuses.size(), 1U) << "the body was answered as a request";
    // Either refusal will do; what counts is that there is just one answer and that the connection
    // ends after it.
    EXPECT_TRUE(outcome.statuses[0] == 400 || outcome.statuses[0] == 413) << outcome.heads[0];
    EXPECT_TRUE(outcome.closed);
  }
  // Checked once for all the cases: the path from the hidden request must not turn up in the
  // gateway's log.
  EXPECT_EQ(rig_->gateway->Log().find("hidden"), std::string::npos) << rig_->gateway->Log();
}

TEST_F(GatewayHostileTest, PipelinedRequestsAreAnsweredInOrderAndCloseIsHonoured) {
  Start();
  HttpSocket socket(port());
  ASSERT_TRUE(
      socket.Send("HEAD /blob.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /missing.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /blob.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n"
                  "GET /blob.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer to HEAD announces 100000 bytes that do not follow. Without the flag ReadResponse
  // would wait for them and swallow the next answers as its body.
  const std::string head = socket.ReadResponse(5s, true);
  EXPECT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(kFileSize));
  EXPECT_EQ(StatusOf(socket.ReadResponse()), 404);
  const std::string part = socket.ReadResponse();
  EXPECT_EQ(StatusOf(part), 206) << part;
  // Byte ranges include both ends, so 10-19 is 10 bytes from offset 10.
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), file_.substr(10, 10));
  const std::string whole = socket.ReadResponse();
  EXPECT_EQ(StatusOf(whole), 200);
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), file_);
  // All four answers have been read by now, so ClosedWithin has nothing of value to drop.
  EXPECT_FALSE(socket.ClosedWithin(300ms)) << "a kept-alive connection was closed";

  // A close asked for ends the connection after its answer: the request behind it is not read.
  ASSERT_TRUE(
      socket.Send("GET /missing.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                  "GET /blob.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string last = socket.ReadResponse();
  EXPECT_EQ(StatusOf(last), 404) << last;
  EXPECT_EQ(HeaderOf(last, "Connection"), "close") << last;
  EXPECT_TRUE(socket.ClosedWithin(3s));

  // HTTP/1.0 closes unless it asks to keep the connection.
  HttpSocket old(port());
  ASSERT_TRUE(old.Send("GET /missing.bin HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(StatusOf(old.ReadResponse()), 404);
  EXPECT_TRUE(old.ClosedWithin(3s));
}

TEST_F(GatewayHostileTest, EveryMethodButGetAndHeadIs405WithAllow) {
  Start();
  HttpSocket socket(port());
  for (const char* line :
       {"POST /blob.bin", "PUT /blob.bin", "DELETE /blob.bin", "OPTIONS *", "TRACE /blob.bin",
        "CONNECT blob.bin:443", "PATCH /blob.bin", "PROPFIND /blob.bin", "BREW /pot"}) {
    SCOPED_TRACE(line);
    // All the methods share one connection, so each answer also shows that the refusal before it
    // left the connection usable. The targets vary in form as well: a path, the asterisk of
    // OPTIONS and the host and port of CONNECT.
    ASSERT_TRUE(socket.Send(Join({line, " HTTP/1.1\r\nHost: x\r\n\r\n"})));
    const std::string answer = socket.ReadResponse();
    EXPECT_EQ(StatusOf(answer), 405) << answer;
    EXPECT_EQ(HeaderOf(answer, "Allow"), "GET, HEAD") << answer;
  }
  // None carried a body: the connection goes on.
  ASSERT_TRUE(socket.Send("GET /blob.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n"));
  EXPECT_EQ(StatusOf(socket.ReadResponse()), 206);
}

// Raises this process's descriptor limit (the gateway inherits it); false when it cannot hold
// `wanted` descriptors.
bool RoomForDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // With a soft limit of 1024 and a hard limit of 1048576, a wish for 4096 raises the soft limit
  // to 4096. A process may do that without privileges as long as it stays within the hard limit.
  // The new limit stays for the rest of the test program.
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(GatewayHostileTest, IdleAndSlowConnectionsDoNotHoldUpANormalRequest) {
  if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  // Must come before Start, since a child takes over the limits in force when it is spawned. The
  // 1100 connections below need a descriptor each at both ends.
  if (!RoomForDescriptors(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
  Start({"--max-clients", "64"});
  std::vector<std::unique_ptr<HttpSocket>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<HttpSocket>(port()));
  std::vector<std::unique_ptr<HttpSocket>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<HttpSocket>(port()));
    // A request line without the blank line that would end the head, so the gateway has to go on
    // waiting for the rest.
    slow.back()->Send("GET /blob.bin HTTP/1.1\r\n");
  }
  // A header line a second on each slow connection, as long as the test lasts.
  std::atomic<bool> done{false};
  // The result of Send is ignored because the gateway may close a slow head while the test runs.
  // Until the join below only expectations are used: an assertion would return early, and
  // destroying a thread that is still joinable ends the program.
  std::thread trickle([&] {
    while (!done.load()) {
      for (auto& socket : slow) socket->Send("X-Slow: 1\r\n");
      // The second is split into ten naps so that the thread sees done within about 100 ms.
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::chrono::duration<double> worst{0};
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const CurlResult result =
        Curl(rig_->work.path(), rig_->gateway->Url("blob.bin"), {"--max-time", "30"});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The slowest of the three requests is judged, so one that was held up cannot hide behind two
    // quick ones.
    worst = std::max(worst, took);
    EXPECT_EQ(StatusOf(result.headers), 200) << result.headers;
    EXPECT_EQ(result.body.size(), kFileSize);
    std::this_thread::sleep_for(500ms);
  }
  done.store(true);
  trickle.join();
  std::cout << "[ latency  ] with 1000 idle and 100 slow connections: " << worst.count()
            << " s at worst\n";
  RecordProperty("worst_latency_ms", std::to_string(static_cast<int>(worst.count() * 1000)));
  EXPECT_LT(worst.count(), 3.0);
}

TEST_F(GatewayHostileTest, SlowHeadsAndIdleConnectionsAreClosedInTime) {
  Start();
  // Taken before the connections are made, so every time below is measured from a single starting
  // point.
  const auto start = std::chrono::steady_clock::now();
  HttpSocket trickling(port());
  HttpSocket silent(port());
  HttpSocket kept(port());
  ASSERT_TRUE(kept.Send("GET /missing.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(kept.ReadResponse()), 404);
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The head must be whole within 10 s of its first byte, however it trickles in.
  ASSERT_TRUE(trickling.Send("GET /blob.bin HTTP/1.1\r\n"));
  bool trickle_closed = false;
  // The 20 s cap ends the loop if the gateway keeps the connection.
  while (!trickle_closed && since() < 20) {
    trickling.Send("X: 1\r\n");
    // Also sets the pace: on an open, quiet connection it waits the full 500 ms, giving about two
    // header lines a second.
    trickle_closed = trickling.ClosedWithin(500ms);
  }
  EXPECT_TRUE(trickle_closed);
  // A window around the 10 s limit: closing sooner would cut off honest slow clients, closing
  // later would mean that each new line extends the time.
  EXPECT_GT(since(), 9.0);
  EXPECT_LT(since(), 14.0);
  // Connections with no request: closed after 15 s idle.
  EXPECT_TRUE(silent.ClosedWithin(12s));
  EXPECT_GT(since(), 14.0);
  // Idle time counts after an answer too: this connection was served once and has been quiet
  // since.
  EXPECT_TRUE(kept.ClosedWithin(6s));
  EXPECT_LT(since(), 22.0);
}

TEST_F(GatewayHostileTest, AConnectionOverTheLimitIsClosedAtOnce) {
  Start({"--max-connections", "8"});
  std::vector<std::unique_ptr<HttpSocket>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<HttpSocket>(port()));
  // Each of them is served: the connections are counted once accepted.
  for (auto& socket : held) {
    ASSERT_TRUE(socket->Send("GET /missing.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusOf(socket->ReadResponse()), 404);
  }
  // The kernel completes the handshake before the gateway accepts, so the ninth connection can
  // still be made; the refusal shows as a close soon after.
  HttpSocket over(port());
  EXPECT_TRUE(over.ClosedWithin(1s)) << "a connection over the limit was kept";
  // Destroying the socket closes it. The pause gives the gateway time to notice and to free the
  // place for the next connection.
  held.pop_back();
  std::this_thread::sleep_for(300ms);
  HttpSocket next(port());
  ASSERT_TRUE(next.Send("GET /blob.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"));
  EXPECT_EQ(StatusOf(next.ReadResponse()), 206);
}

}  // namespace
}  // namespace halvic::gateway_test
