// The gateway over a scripted upstream, for what the reference server never does: a detail text
// without a frame size or a size, a seek reply that is lost or late, a stream that ends before
// its size.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "api/scripted_server.h"
#include "gateway/gateway_harness.h"
#include "support/wire_messages.h"

namespace halvic::gateway_test {
namespace {

using apps_test::TempDir;
using test::FileInfo;
using test::Fragment;
using test::HeaderOnly;
using test::LoopbackServer;
using test::Segments;

// Serves one file of `bytes` in frames of `frame` bytes, `batch` frames per request, from the
// frame each connection's last seek reached.
class FakeUpstream {
 public:
  // Whether the seek with this number (0 for the first one) is answered, and after how long.
  using SeekPlan = std::function<std::optional<std::chrono::milliseconds>(std::size_t seek)>;

  // By default each seek is answered at once. server_ is built last, so the fields that Answer
  // reads exist before a connection can call it.
  FakeUpstream(
      std::string detail, std::string bytes, std::size_t frame, std::size_t batch,
      SeekPlan plan = [](std::size_t) { return std::chrono::milliseconds(0); })
      : detail_(std::move(detail)),
        bytes_(std::move(bytes)),
        frame_(frame),
        batch_(batch),
        plan_(std::move(plan)),
        server_([this](LoopbackServer::Connection& connection, std::uint8_t type,
                       std::string_view request) { return Answer(connection, type, request); },
                std::chrono::milliseconds(0)) {}

  std::string Base() const { return Join({"vodu://127.0.0.1:", std::to_string(server_.port())}); }
  // Takes the lock because the server's threads count seeks while the test reads them.
  std::size_t Seeks() {
    std::lock_guard lock(mutex_);
    return seeks_;
  }
  // Connections on which a seek was asked.
  std::size_t SeekConnections() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < server_.loopback().ConnectionCount(); ++i) {
      for (const std::string& request : server_.Requests(i)) {
        // The type byte follows five header bytes, and the size check keeps shorter requests from
        // being read past their end. The break then counts a connection once however many seeks it
        // carried, which lets a test compare this count with Seeks().
        if (request.size() > 5 && request[5] == static_cast<char>(test::kSeekRequest)) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

 private:
  Segments Answer(LoopbackServer::Connection& connection, std::uint8_t type,
                  std::string_view request) {
    // Rounds up so that a partial last frame counts: 4321 bytes in frames of 1000 make 5 frames,
    // the last of 321 bytes.
    const std::size_t frames = (bytes_.size() + frame_ - 1) / frame_;
    std::unique_lock lock(mutex_);
    // Each connection has its own position, starting at 0 when first seen. The lock must be held
    // here, since the map is shared by all connections.
    std::size_t& position = positions_[&connection];
    switch (type) {
      case test::kFileInfoRequest:
        return {FileInfo(detail_)};
      case test::kOpenRequest:
        position = 0;
        return {HeaderOnly(2)};
      case test::kSeekRequest: {
        // The frame number is decimal text after the six leading bytes. A seek past the end stops
        // at the frame count, so the next batch holds no frames.
        position = std::min<std::size_t>(std::stoul(std::string(request.substr(6))), frames);
        // The seek is counted and the position moved before the plan is applied, so a lost reply
        // still counts in Seeks().
        const auto delay = plan_(seeks_++);
        if (!delay) return {};
        const std::string reply = Fragment(5, 1, 0, std::to_string(position));
        // The reply is built while the position is guarded, and the lock is released before the
        // wait. Sleeping with it held would stall the other connections, including the one on
        // which a late seek is asked again.
        lock.unlock();
        std::this_thread::sleep_for(*delay);
        return {reply};
      }
      case test::kNextFramesRequest: {
        std::string batch;
        // Stops at the batch size or at the last frame, whichever comes first; substr shortens the
        // final frame by itself.
        for (std::size_t i = 0; i < batch_ && position < frames; ++i, ++position) {
          batch += Fragment(4, 1, 0, std::string_view(bytes_).substr(position * frame_, frame_));
        }
        // Closes each batch, even an empty one, so a request at the end of the stream still gets
        // an answer.
        batch += HeaderOnly(6);
        return {batch};
      }
      default:
        return {};
    }
  }

  const std::string detail_;
  const std::string bytes_;
  const std::size_t frame_;
  const std::size_t batch_;
  const SeekPlan plan_;
  std::mutex mutex_;
  // Guarded by mutex_, as is seeks_. An open request sets the connection's entry back to 0.
  std::map<const LoopbackServer::Connection*, std::size_t> positions_;
  std::size_t seeks_ = 0;
  test::ScriptedServer server_;  // last: its threads end before the fields above go
};

std::string Pattern(std::size_t size) {
  const auto bytes = apps_test::PatternBytes(size, 31);
  return std::string(bytes.begin(), bytes.end());
}

apps_test::Bytes AsBytes(std::string_view text) {
  return apps_test::Bytes(text.begin(), text.end());
}

class GatewayScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no gateway is started without
    // curl.
    if (!Present("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  }
  TempDir work_;
};

// The size alone allows a Content-Length but no byte seeking, so the gateway must not offer
// ranges: it answers 200 with all 5000 bytes and asks for no seek.
TEST_F(GatewayScriptedTest, WithoutAFrameSizeRangesAreIgnored) {
  const std::string file = Pattern(5000);
  FakeUpstream upstream("format=unknown size=5000 frames=5 path=a.mkv", file, 1000, 2);
  GatewayProcess gateway(work_.path(), upstream.Base());
  const CurlResult result = Curl(work_.path(), gateway.Url("a.mkv"), {"-r", "100-199"});
  EXPECT_EQ(StatusOf(result.headers), 200) << result.headers;
  EXPECT_FALSE(HeaderOf(result.headers, "Accept-Ranges").has_value()) << result.headers;
  EXPECT_FALSE(HeaderOf(result.headers, "Content-Range").has_value()) << result.headers;
  EXPECT_EQ(HeaderOf(result.headers, "Content-Length"), "5000");
  EXPECT_EQ(HeaderOf(result.headers, "Content-Type"), "video/x-matroska");
  EXPECT_EQ(result.body, AsBytes(file));
  EXPECT_EQ(upstream.Seeks(), 0U);
}

TEST_F(GatewayScriptedTest, WithoutASizeTheBodyIsChunkedToTheStreamEnd) {
  const std::string file = Pattern(4321);
  FakeUpstream upstream("format=MPEG-TS path=live", file, 1000, 2);
  GatewayProcess gateway(work_.path(), upstream.Base());
  const CurlResult result = Curl(work_.path(), gateway.Url("live"));
  // Curl's zero status shows that the chunked body was ended properly, which is the only end
  // marker when no length is sent.
  EXPECT_EQ(result.finished.status, 0);
  EXPECT_EQ(StatusOf(result.headers), 200) << result.headers;
  EXPECT_FALSE(HeaderOf(result.headers, "Content-Length").has_value()) << result.headers;
  EXPECT_EQ(HeaderOf(result.headers, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(HeaderOf(result.headers, "Content-Type"), "video/mp2t");
  EXPECT_EQ(result.body, AsBytes(file));
}

TEST_F(GatewayScriptedTest, ALostOrLateSeekReplyIsAskedAgainOnAFreshClient) {
  const std::string file = Pattern(20000);
  struct Case {
    const char* name;
    FakeUpstream::SeekPlan plan;
  };
  // Both plans spoil only seek 0, so the second attempt is answered at once and the request can
  // succeed.
  const Case cases[] = {
      {"lost",
       [](std::size_t seek) -> std::optional<std::chrono::milliseconds> {
         if (seek == 0) return std::nullopt;
         return std::chrono::milliseconds(0);
       }},
      // Past the library's 50 ms: the reply comes while the gateway has moved on.
      {"late",
       [](std::size_t seek) -> std::optional<std::chrono::milliseconds> {
         return std::chrono::milliseconds(seek == 0 ? 300 : 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream("format=unknown size=20000 frames=20 frame_size=1000 path=f", file, 1000,
                          3, c.plan);
    GatewayProcess gateway(work_.path(), upstream.Base());
    // The range starts 500 bytes into frame 7 and ends inside frame 12, so both ends need trimming
    // to give exactly 5000 bytes.
    const CurlResult result = Curl(work_.path(), gateway.Url("f"), {"-r", "7500-12499"});
    EXPECT_EQ(StatusOf(result.headers), 206) << result.headers;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of bytes.
    EXPECT_TRUE(result.body == AsBytes(std::string_view(file).substr(7500, 5000)))
        << "a body of " << result.body.size() << " bytes that is not the range";
    // At least two, not exactly two: a slow machine may miss another reply and ask again.
    EXPECT_GE(upstream.Seeks(), 2U);
    // Equal counts mean one seek per connection. On a reused connection the late reply to the
    // first seek could be taken for the answer to the second.
    EXPECT_EQ(upstream.SeekConnections(), upstream.Seeks())
        << "a seek was asked again on the connection whose reply was missed";
  }
}

TEST_F(GatewayScriptedTest, AModificationTimeGivesLastModifiedAndADateIfRange) {
  const std::string file = Pattern(5000);
  FakeUpstream upstream("format=unknown size=5000 frames=5 frame_size=1000 mtime=1700000000 path=f",
                        file, 1000, 2);
  GatewayProcess gateway(work_.path(), upstream.Base());
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  const CurlResult head = Curl(work_.path(), gateway.Url("f"), {"-I"});
  EXPECT_EQ(HeaderOf(head.headers, "Last-Modified"), date) << head.headers;
  const CurlResult same =
      Curl(work_.path(), gateway.Url("f"), {"-r", "1500-2499", "-H", "If-Range: " + date});
  EXPECT_EQ(StatusOf(same.headers), 206) << same.headers;
  EXPECT_EQ(same.body, AsBytes(std::string_view(file).substr(1500, 1000)));
  // A date one day later also fails to match: If-Range asks for the same date, not for one at or
  // after the modification, so the whole file is sent.
  const CurlResult later =
      Curl(work_.path(), gateway.Url("f"),
           {"-r", "1500-2499", "-H", "If-Range: Wed, 15 Nov 2023 22:13:20 GMT"});
  EXPECT_EQ(StatusOf(later.headers), 200) << later.headers;
  EXPECT_EQ(later.body, AsBytes(file));
}

TEST_F(GatewayScriptedTest, AStreamShorterThanItsSizeEndsTheBodyShort) {
  const std::string file = Pattern(3000);
  FakeUpstream upstream("format=unknown size=9000 frames=9 frame_size=1000 path=f", file, 1000, 2);
  GatewayProcess gateway(work_.path(), upstream.Base());
  const CurlResult result = Curl(work_.path(), gateway.Url("f"));
  EXPECT_EQ(result.finished.status, 18);  // curl: the transfer closed with bytes still to come
  // The status is still 200 because the headers, with the promised 9000 bytes, went out before the
  // stream stopped at 3000. Closing early is the only way left to show the failure.
  EXPECT_EQ(StatusOf(result.headers), 200) << result.headers;
  EXPECT_EQ(result.body, AsBytes(file));
  // The upstream stream calls the end short of the size a broken connection, and the log
  // says so.
  const std::string log = gateway.LogWith("read: ");
  EXPECT_NE(log.find("the connection broke"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvic::gateway_test
