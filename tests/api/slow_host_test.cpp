// A host whose frame callback is slower than the server: the client holds the server back
// instead of taking everything into memory, and loses nothing, also when the server closes the
// connection right after its last frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

constexpr std::size_t kFrameSize = 4096;

// Frame i holds bytes that tell its number and place.
std::string FrameData(std::size_t index) {
  std::string data(kFrameSize, '\0');
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    data[i] = static_cast<char>((index * 131 + i * 7 + i / 251) & 0xFF);
  }
  return data;
}

// Checks each frame against FrameData as it comes, holding the first one until released.
struct CheckingHost {
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::atomic<std::size_t> frames{0};
  std::atomic<std::size_t> wrong{0};
  std::atomic<bool> batch_end{false};

  static void Callback(void* user, unsigned char* data, std::uint32_t length) {
    auto* self = static_cast<CheckingHost*>(user);
    const std::string_view got(reinterpret_cast<const char*>(data), length);
    if (got == kFrameEndText) {
      self->batch_end.store(true);
      return;
    }
    if (self->frames.load() == 0) {
      self->holding.store(true);
      for (int i = 0; i < 3000 && !self->release.load(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    if (got != FrameData(self->frames.load())) self->wrong.fetch_add(1);
    self->frames.fetch_add(1);
  }
};

// A server that answers the next-frames request with `count` frames, sent in pieces of 64
// frames and counted as the socket takes them, then the end of the batch, then (if asked) its
// close.
struct StreamingServer {
  std::size_t count;
  bool close_after;
  std::atomic<std::size_t> frames_sent{0};
  ScriptedServer server;

  StreamingServer(std::size_t frame_count, bool close)
      : count(frame_count),
        close_after(close),
        server(
            [this](LoopbackServer::Connection& connection, std::uint8_t type,
                   std::string_view) -> Segments {
              if (type == kFileInfoRequest) return {FileInfo("info")};
              if (type == kOpenRequest) return {OpenAck()};
              if (type != kNextFramesRequest) return {};
              for (std::size_t at = 0; at < count; at += 64) {
                std::string piece;
                for (std::size_t i = at; i < count && i < at + 64; ++i)
                  piece += Frame(FrameData(i));
                if (!connection.Send(piece)) return {};
                frames_sent.store(std::min(count, at + 64));
              }
              connection.Send(FrameEnd());
              if (close_after) connection.Close();
              return {};
            },
            milliseconds(0)) {}
};

// Queries, opens and asks for the batch; returns once the host holds the first frame.
void AskUntilHeld(Halvic_Stub* stub, CheckingHost& host, const StreamingServer& streaming) {
  ASSERT_EQ(Halvic_SetCallback(stub, &CheckingHost::Callback, &host), ERR_OK);
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  const std::string uri = streaming.server.Uri("a.ts");
  ASSERT_EQ(Halvic_QueryStreamInfo(stub, uri.c_str(), &type, text), ERR_OK);
  ASSERT_EQ(Halvic_ConnectByURI(stub, uri.c_str(), kNoWindow, 1), ERR_OK);
  ASSERT_EQ(Halvic_AskForNextFrames(stub), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return host.holding.load(); }, seconds(20)));
}

TEST(SlowHost, HoldsTheServerBackAndGetsEveryFrameInOrder) {
  constexpr std::size_t kFrames = 16384;  // 64 MiB
  StreamingServer streaming(kFrames, false);
  ASSERT_TRUE(streaming.server.ok());
  CheckingHost host;
  StubPtr stub = MakeStub();
  ASSERT_NO_FATAL_FAILURE(AskUntilHeld(stub.get(), host, streaming));
  // While the host holds its first frame the server gets rid of what the client's bound
  // (4 MiB) and the two sockets' buffers take, and then no more.
  std::size_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    const std::size_t now = streaming.frames_sent.load();
    if (i >= 5 && now == sent) break;
    sent = now;
  }
  EXPECT_LT(sent * kFrameSize, std::size_t{32} << 20) << sent << " frames sent";
  host.release.store(true);
  EXPECT_TRUE(Eventually([&] { return host.batch_end.load(); }, seconds(120)));
  EXPECT_EQ(host.frames.load(), kFrames);
  EXPECT_EQ(host.wrong.load(), 0u);
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
}

TEST(SlowHost, AServerThatClosesAfterItsLastFrameLosesNoneOfThem) {
  constexpr std::size_t kFrames = 768;  // 3 MiB: within the client's bound
  StreamingServer streaming(kFrames, true);
  ASSERT_TRUE(streaming.server.ok());
  CheckingHost host;
  StubPtr stub = MakeStub();
  ASSERT_NO_FATAL_FAILURE(AskUntilHeld(stub.get(), host, streaming));
  // The close arrives while the host still holds the first frame.
  ASSERT_TRUE(Eventually([&] { return streaming.frames_sent.load() == kFrames; }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
  host.release.store(true);
  EXPECT_TRUE(Eventually([&] { return !Halvic_IsConnected(stub.get()); }, seconds(20)));
  EXPECT_EQ(host.frames.load(), kFrames);
  EXPECT_TRUE(host.batch_end.load());
  EXPECT_EQ(host.wrong.load(), 0u);
}

// The server closes after its last frame while the host still holds the first one, and the
// close meets something more: a received queue full to its bound (the rest of the batch in the
// sockets' buffers behind it), or requests the host sends meanwhile, which fail once the server
// has gone. Every frame reaches the host before the broken-connection notice all the same. (Not
// both at once: a request reaching a server that closed with frames still unsent makes its
// system reset the connection and drop them, before any client could read them.)
TEST(SlowHost, EveryFrameBeforeTheCloseComesBeforeTheNotice) {
  struct Case {
    const char* name;
    std::size_t frames;
    int requests;  // sent while the host holds the first frame, after the close
  };
  const Case cases[] = {
      {"queue full at the close", 1536, 0},  // 6 MiB, past the client's 4 MiB bound
      {"requests after the close", 512, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer streaming(c.frames, true);
    ASSERT_TRUE(streaming.server.ok());
    NoticeTarget target;
    ASSERT_TRUE(target.ok());
    CheckingHost host;
    StubPtr stub = MakeStub();
    ASSERT_EQ(Halvic_SetCallback(stub.get(), &CheckingHost::Callback, &host), ERR_OK);
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX];
    const std::string uri = streaming.server.Uri("a.ts");
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &type, text), ERR_OK);
    ASSERT_EQ(Halvic_ConnectByURI(stub.get(), uri.c_str(), target.window(), kNoticeMessage),
              ERR_OK);
    ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return host.holding.load(); }, seconds(20)));
    ASSERT_TRUE(Eventually([&] { return streaming.frames_sent.load() == c.frames; }, seconds(20)));
    ASSERT_TRUE(streaming.server.loopback().WaitForAllClosed(seconds(20)));
    if (c.requests > 0) {
      // The client's receive thread takes in what the server's system still holds for it
      // first (well within the client's bound): a request that reached the closed server
      // before then would have it reset the connection and drop those bytes, which no client
      // can help. On a loaded machine under Wine that took more than a moment.
      std::this_thread::sleep_for(milliseconds(500));
    }
    for (int i = 0; i < c.requests; ++i) {
      Halvic_AskForNextFrames(stub.get());
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(target.Next(milliseconds(0))) << "a notice before the frames";
    host.release.store(true);
    const auto notice = target.Next(seconds(30));
    ASSERT_TRUE(notice.has_value());
    // Read once the notice is in: every frame was delivered before it was posted.
    EXPECT_EQ(host.frames.load(), c.frames);
    EXPECT_TRUE(host.batch_end.load());
    EXPECT_EQ(host.wrong.load(), 0u);
    EXPECT_EQ(notice->message, kNoticeMessage);
    EXPECT_FALSE(Halvic_IsConnected(stub.get()));
  }
}

}  // namespace
}  // namespace halvic::test
