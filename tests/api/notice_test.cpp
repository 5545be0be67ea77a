// The broken-connection notice end to end: the server closes, the host's target gets one
// notice, and a target that cannot take it never holds the library up.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "scripted_server.h"
#include "support/notice_target.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

std::map<std::uint8_t, Segments> Opening() {
  return {{kFileInfoRequest, {FileInfo("info")}}, {kOpenRequest, {OpenAck()}}};
}

void Query(Halvic_Stub* stub, const ScriptedServer& server) {
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  ASSERT_EQ(Halvic_QueryStreamInfo(stub, server.Uri("a.ts").c_str(), &type, text), ERR_OK);
}

// Closes the server's side of connection `index` and waits until the client has noticed.
void BreakConnection(ScriptedServer& server, std::size_t index, Halvic_Stub* stub) {
  LoopbackServer::Connection* connection = server.loopback().At(index);
  ASSERT_NE(connection, nullptr);
  connection->Close();
  ASSERT_TRUE(WaitDisconnected(stub, seconds(10)));
}

void ExpectOneNotice(NoticeTarget& target, std::uint32_t message) {
  const std::optional<ReceivedNotice> notice = target.Next(seconds(5));
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(notice->whole);
  EXPECT_EQ(notice->message, message);
  EXPECT_EQ(notice->reserved, 0u);
  EXPECT_EQ(notice->wparam, 1u);
  EXPECT_EQ(notice->lparam, 0);
  EXPECT_FALSE(target.Next(milliseconds(200)).has_value()) << "more than one notice";
}

TEST(Notice, BrokenConnectionPostsExactlyOneNotice) {
  ScriptedServer server(Opening());
  ASSERT_TRUE(server.ok());
  NoticeTarget target;
  ASSERT_TRUE(target.ok());
  StubPtr stub = MakeStub();
  Query(stub.get(), server);
  ASSERT_EQ(
      Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), target.window(), kNoticeMessage),
      ERR_OK);
  BreakConnection(server, 0, stub.get());
  ExpectOneNotice(target, kNoticeMessage);
  HALVIC_StreamType type = static_cast<HALVIC_StreamType>(77);
  EXPECT_EQ(Halvic_GetStreamType(stub.get(), &type), ERR_CONNECT);
  EXPECT_EQ(type, static_cast<HALVIC_StreamType>(77));
  EXPECT_EQ(Halvic_GetStreamDetail(stub.get()), nullptr);
}

TEST(Notice, NothingBeforeTheFirstConnectNorOnDisconnect) {
  ScriptedServer server(Opening());
  ASSERT_TRUE(server.ok());
  NoticeTarget target;
  ASSERT_TRUE(target.ok());
  StubPtr stub = MakeStub();

  // Broken before any ConnectByURI: there is no target yet.
  Query(stub.get(), server);
  BreakConnection(server, 0, stub.get());
  EXPECT_FALSE(target.Next(milliseconds(200)).has_value());

  // A disconnect asked for by the host is no broken connection.
  Query(stub.get(), server);
  ASSERT_EQ(
      Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), target.window(), kNoticeMessage),
      ERR_OK);
  EXPECT_EQ(Halvic_Disconnect(stub.get()), ERR_OK);
  EXPECT_TRUE(server.loopback().WaitForPeerClosed(1, seconds(5)));
  EXPECT_FALSE(target.Next(milliseconds(200)).has_value());

  // The target given stays for the next connection, and a break there reaches it.
  Query(stub.get(), server);
  BreakConnection(server, 2, stub.get());
  ExpectOneNotice(target, kNoticeMessage);
}

TEST(Notice, RefusedConnectKeepsOrReplacesTheTarget) {
  ScriptedServer server(Opening());
  ASSERT_TRUE(server.ok());
  NoticeTarget first;
  NoticeTarget second;
  ASSERT_TRUE(first.ok() && second.ok());
  StubPtr stub = MakeStub();
  Query(stub.get(), server);
  // Without a '/' the text is refused, but the target it came with is already stored.
  EXPECT_EQ(Halvic_ConnectByURI(stub.get(), "no-slash", first.window(), kNoticeMessage + 1),
            ERR_INVALID_URI);
  // A NULL text is refused before anything is stored.
  EXPECT_EQ(Halvic_ConnectByURI(stub.get(), nullptr, second.window(), kNoticeMessage + 2),
            ERR_INVALID_URI);
  BreakConnection(server, 0, stub.get());
  ExpectOneNotice(first, kNoticeMessage + 1);
  EXPECT_FALSE(second.Next(milliseconds(100)).has_value());
}

// Destroys the client on another thread and waits a bounded time; `unblock` frees a library
// that got stuck on the target, so that the test can end either way.
bool DestroyWithin(StubPtr stub, std::chrono::seconds limit, const std::function<void()>& unblock) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread destroyer([&done, raw = stub.release()] {
    Halvic_Destroy(raw);
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  destroyer.join();
  return in_time;
}

TEST(Notice, FullOrDeadTargetNeverBlocksNorRaisesSigpipe) {
  NoticeTarget probe;
  if (!probe.FillUp()) GTEST_SKIP() << "only a descriptor target can be full or lose its reader";
  BrokenPipeWatch watch;
  ASSERT_TRUE(watch.supported());
  for (const bool reader_closed : {false, true}) {
    SCOPED_TRACE(reader_closed ? "reader closed" : "pipe full");
    ScriptedServer server(Opening());
    ASSERT_TRUE(server.ok());
    NoticeTarget target;
    ASSERT_TRUE(reader_closed ? target.CloseReader() : target.FillUp());
    StubPtr stub = MakeStub();
    Query(stub.get(), server);
    ASSERT_EQ(Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), target.window(),
                                  kNoticeMessage),
              ERR_OK);
    Halvic_Stub* raw = stub.get();
    server.loopback().At(0)->Close();
    EXPECT_TRUE(WaitDisconnected(raw, seconds(10)));
    // A notice stuck on the target would hold the transport's thread, which destruction waits
    // for.
    EXPECT_TRUE(DestroyWithin(std::move(stub), seconds(10), [&target] { target.Drain(); }));
    if (!reader_closed) {
      // Not a byte of a notice squeezed in: the full pipe holds only what the test wrote.
      const std::string held = target.Drain();
      EXPECT_FALSE(held.empty());
      EXPECT_EQ(held.find_first_not_of('x'), std::string::npos);
    }
    EXPECT_EQ(watch.Count(), 0);
  }
}

}  // namespace
}  // namespace halvic::test
