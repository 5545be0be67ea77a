// The flat commands end to end: a client that never connected, opening a stream, seeking and
// asking for frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "scripted_server.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// "At once": far below any of the library's waits, with room for a slow machine.
constexpr long long kAtOnceMs = 500;

// The quickest of up to three runs of `call`, for "returns within `bound`" checks on a loaded
// machine: a call that waits for one of the library's limits waits every time, while a thread
// that was merely not scheduled for a while is not held up again and again.
template <typename Call>
long long QuickestMs(Call&& call, long long bound = kAtOnceMs) {
  long long quickest = LLONG_MAX;
  for (int tries = 0; tries < 3 && quickest >= bound; ++tries) {
    const Stopwatch watch;
    call();
    quickest = std::min(quickest, watch.ElapsedMs());
  }
  return quickest;
}

// Connects a client to the server by a successful stream query.
void Query(Halvic_Stub* stub, const ScriptedServer& server, const char* path = "films/a.ts") {
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  ASSERT_EQ(Halvic_QueryStreamInfo(stub, server.Uri(path).c_str(), &type, text), ERR_OK);
}

TEST(Commands, ClientThatNeverConnected) {
  StubPtr stub = MakeStub();
  ASSERT_NE(stub, nullptr);
  EXPECT_FALSE(Halvic_IsConnected(stub.get()));
  HALVIC_StreamType type = static_cast<HALVIC_StreamType>(77);
  EXPECT_EQ(Halvic_GetStreamType(stub.get(), &type), ERR_CONNECT);
  EXPECT_EQ(type, static_cast<HALVIC_StreamType>(77));
  EXPECT_EQ(Halvic_GetStreamDetail(stub.get()), nullptr);

  struct Instant {
    const char* name;
    int32_t (*call)(Halvic_Stub*);
    int32_t result;
  };
  const Instant instants[] = {
      {"AskForNextFrames", Halvic_AskForNextFrames, ERR_OK},
      {"Play", Halvic_Play, ERR_OK},
      {"Pause", Halvic_Pause, ERR_OK},
      {"Disconnect", Halvic_Disconnect, ERR_OK},
      {"ConnectByURI NULL",
       [](Halvic_Stub* s) { return Halvic_ConnectByURI(s, nullptr, kNoWindow, 1); },
       ERR_INVALID_URI},
      {"ConnectByURI without '/'",
       [](Halvic_Stub* s) { return Halvic_ConnectByURI(s, "vodu:films", kNoWindow, 1); },
       ERR_INVALID_URI},
  };
  for (const Instant& c : instants) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(QuickestMs([&] { EXPECT_EQ(c.call(stub.get()), c.result); }), kAtOnceMs);
  }
  // Nothing carries a request yet: the waiting commands run into their limits.
  {
    const Stopwatch watch;
    EXPECT_EQ(Halvic_SetPos(stub.get(), 10), ERR_TIMEOUT);
    EXPECT_GE(watch.ElapsedMs(), 40);
    EXPECT_LT(watch.ElapsedMs(), 5000);
  }
  {
    const Stopwatch watch;
    EXPECT_EQ(Halvic_ConnectByURI(stub.get(), "vodu://127.0.0.1:1/films/a.ts", kNoWindow, 1),
              ERR_TIMEOUT);
    EXPECT_GE(watch.ElapsedMs(), 900);
    EXPECT_LT(watch.ElapsedMs(), 5000);
  }
  EXPECT_FALSE(Halvic_IsConnected(stub.get()));
}

TEST(Commands, NullHandleIsRefusedByEveryFunction) {
  // Real arguments besides the handle, so that only the handle can be what is refused.
  HALVIC_StreamType type = static_cast<HALVIC_StreamType>(77);
  char text[HALVIC_DETAIL_MAX] = "untouched";
  const char* uri = "vodu://127.0.0.1:1/films/a.ts";
  FrameLog log;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"SetCallback", [&] { return Halvic_SetCallback(nullptr, &FrameLog::Callback, &log); }},
      {"SetAutoDestroy", [] { return Halvic_SetAutoDestroy(nullptr, 1); }},
      {"QueryStreamInfo", [&] { return Halvic_QueryStreamInfo(nullptr, uri, &type, text); }},
      {"ConnectByURI", [&] { return Halvic_ConnectByURI(nullptr, uri, kNoWindow, 1); }},
      {"GetStreamType", [&] { return Halvic_GetStreamType(nullptr, &type); }},
      {"AskForNextFrames", [] { return Halvic_AskForNextFrames(nullptr); }},
      {"SetPos", [] { return Halvic_SetPos(nullptr, 10); }},
      {"Disconnect", [] { return Halvic_Disconnect(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused at once: a null handle never waits for a reply.
    EXPECT_LT(QuickestMs([&] { EXPECT_EQ(c.call(), ERR_INVALID_PARAM); }), kAtOnceMs);
  }
  EXPECT_EQ(type, static_cast<HALVIC_StreamType>(77));
  EXPECT_STREQ(text, "untouched");
  // Play and Pause do nothing and succeed in every state, a null handle included.
  EXPECT_EQ(Halvic_Play(nullptr), ERR_OK);
  EXPECT_EQ(Halvic_Pause(nullptr), ERR_OK);
  EXPECT_FALSE(Halvic_IsConnected(nullptr));
  EXPECT_EQ(Halvic_GetStreamDetail(nullptr), nullptr);
  Halvic_Destroy(nullptr);  // nothing to destroy, and no crash
  // The two that take no handle work as ever beside them.
  EXPECT_NE(Halvic_GetErrorMessage(ERR_INVALID_PARAM), nullptr);
  StubPtr stub = MakeStub();
  EXPECT_NE(stub, nullptr);
}

TEST(Commands, AutoDestroyFlagIsStoredAndReturnedUnchanged) {
  StubPtr stub = MakeStub();
  for (const int32_t flag : {7, 0, -3, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(Halvic_SetAutoDestroy(stub.get(), flag), flag);
  }
}

TEST(Commands, ConnectReportsARefusedOpenAndTakesAnyOtherReply) {
  struct Case {
    const char* name;
    std::string reply;
    int32_t result;
  };
  const Case cases[] = {
      {"open acknowledgement", OpenAck(), ERR_OK},
      {"no such file", NoFile(), ERR_INVALID_PARAM},
      {"server full", ServerFull(), ERR_SERVER_FULL},
      {"file information", FileInfo("late"), ERR_OK},
      {"seek reply", SeekReply("5"), ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{kFileInfoRequest, {FileInfo("info")}}, {kOpenRequest, {c.reply}}});
    ASSERT_TRUE(server.ok());
    StubPtr stub = MakeStub();
    Query(stub.get(), server);
    // Back on the reply, not at the end of the 1000 ms wait.
    const long long quickest = QuickestMs(
        [&] {
          EXPECT_EQ(Halvic_ConnectByURI(stub.get(), server.Uri("films/a.ts").c_str(), kNoWindow, 1),
                    c.result);
        },
        900);
    EXPECT_LT(quickest, 900);
    // A refused open leaves the connection as it was: the host may query or open again.
    EXPECT_TRUE(Halvic_IsConnected(stub.get()));
  }
}

TEST(Commands, OpenRequestCarriesTheTextAfterTheFirstSlash) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo("info")}}, {kOpenRequest, {OpenAck()}}});
  ASSERT_TRUE(server.ok());
  StubPtr stub = MakeStub();
  Query(stub.get(), server);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // The whole URI is taken as it is: its first '/' is the first of the scheme's two.
  const std::string prefix = "/" + authority + "/";
  struct Case {
    std::string text;
    std::string path_sent;
  };
  const Case cases[] = {
      {server.Uri("films/a.ts"), prefix + "films/a.ts"},
      {server.Uri("films/a.ts", "vodm"), prefix + "films/a.ts"},
      {"films/", ""},  // an empty path: the six header bytes alone
      {"x/y/z", "y/z"},
      {"/lead", "lead"},
      {"vodu:/" + std::string(253, 'q'), std::string(253, 'q')},  // the longest path
  };
  std::size_t expected_requests = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Halvic_ConnectByURI(stub.get(), c.text.c_str(), kNoWindow, 1), ERR_OK);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), ++expected_requests);
    EXPECT_EQ(requests.back(), "Phyde\x02" + c.path_sent);
  }

  // A path that no request can carry is refused at once, and nothing is sent.
  EXPECT_LT(QuickestMs([&] {
              EXPECT_EQ(Halvic_ConnectByURI(stub.get(), ("vodu:/" + std::string(254, 'q')).c_str(),
                                            kNoWindow, 1),
                        ERR_INVALID_URI);
            }),
            kAtOnceMs);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.Requests().size(), expected_requests);
}

TEST(Commands, SetPosSendsTenDigitsAndReturnsTheReplyNumber) {
  // Seek replies by the digits asked for; other positions go unanswered.
  const std::map<std::string, std::string> replies = {
      {"0000000000", SeekReply("120 ms")},
      {"0000001234", SeekReply("0000001234")},
      {"4294967295", SeekReply("120")},
      {"0000000007", NoFile()},
      {"0000000008", SeekReply("")},
      {"0000000009", Fragment(5, 2, 0, "12") + Fragment(5, 2, 1, "0x")},
  };
  ScriptedServer server(
      [&replies](LoopbackServer::Connection&, std::uint8_t type, std::string_view request) {
        if (type == kFileInfoRequest) return Segments{FileInfo("info")};
        if (type == kNextFramesRequest) return Segments{FrameEnd()};
        if (type != kSeekRequest) return Segments{};
        const auto found = replies.find(std::string(request.substr(6)));
        return found == replies.end() ? Segments{} : Segments{found->second};
      },
      milliseconds(20));
  ASSERT_TRUE(server.ok());
  FrameLog batch_ends;  // outlives the client
  StubPtr stub = MakeStub();
  Halvic_SetCallback(stub.get(), &FrameLog::Callback, &batch_ends);
  Query(stub.get(), server);

  struct Case {
    uint32_t position;
    const char* digits;
    int32_t result;
  };
  const Case cases[] = {
      {0, "0000000000", 120},
      {1234, "0000001234", 1234},
      {UINT32_MAX, "4294967295", 120},
      {7, "0000000007", 0},
      {8, "0000000008", 0},
      {9, "0000000009", 120},
      {42, "0000000042", ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    // The reply to a try that timed out may still be on its way and would be taken for this
    // case's reply; the end of a batch asked for now comes after every such reply.
    const std::size_t batches = batch_ends.Count() + 1;
    ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
    ASSERT_TRUE(batch_ends.WaitForFrames(batches, seconds(10)));
    const std::size_t before = server.Requests().size();
    // A seek reply has only 50 ms: on a loaded machine an answered seek may still time out
    // now and then, so an answered one gets two more tries.
    int32_t result = ERR_TIMEOUT;
    long long elapsed = 0;
    int tries = 0;
    do {
      const Stopwatch watch;
      result = Halvic_SetPos(stub.get(), c.position);
      elapsed = watch.ElapsedMs();
    } while (result == ERR_TIMEOUT && c.result != ERR_TIMEOUT && ++tries < 3);
    EXPECT_EQ(result, c.result);
    if (c.result == ERR_TIMEOUT) {
      EXPECT_GE(elapsed, 40);
      EXPECT_LT(elapsed, 5000);
    }
    // An unanswered request may not have been read by the server yet.
    ASSERT_TRUE(server.WaitForRequests(before + 1, seconds(10)));
    const std::vector<std::string> requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back(), std::string("Phyde\x05") + c.digits);
    EXPECT_EQ(requests.back().size(), 16u);
  }
}

TEST(Commands, AskForNextFramesSendsSixBytesAndReturnsAtOnce) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo("info")}}});
  ASSERT_TRUE(server.ok());
  StubPtr stub = MakeStub();
  Query(stub.get(), server);
  std::size_t asked = 0;
  EXPECT_LT(QuickestMs([&] {
              EXPECT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
              ++asked;
            }),
            kAtOnceMs);
  ASSERT_TRUE(server.WaitForRequests(1 + asked, seconds(10)));
  EXPECT_EQ(server.Requests()[1], "Phyde\x04");
  std::string expected =
      "Phyde\x01"
      "films/a.ts";
  for (std::size_t i = 0; i < asked; ++i) expected += "Phyde\x04";
  EXPECT_EQ(server.loopback().Received(0), expected);
}

TEST(Commands, DisconnectClosesAndTheNextQueryConnectsAgain) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo("info")}}});
  ASSERT_TRUE(server.ok());
  StubPtr stub = MakeStub();
  Query(stub.get(), server);
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
  EXPECT_EQ(Halvic_Play(stub.get()), ERR_OK);
  EXPECT_EQ(Halvic_Pause(stub.get()), ERR_OK);
  EXPECT_EQ(Halvic_Disconnect(stub.get()), ERR_OK);
  EXPECT_FALSE(Halvic_IsConnected(stub.get()));
  EXPECT_TRUE(server.loopback().WaitForPeerClosed(0, seconds(5)));
  EXPECT_EQ(Halvic_Disconnect(stub.get()), ERR_OK);  // again: still fine

  Query(stub.get(), server, "again.ts");
  EXPECT_TRUE(Halvic_IsConnected(stub.get()));
  EXPECT_EQ(server.loopback().ConnectionCount(), 2u);
  EXPECT_EQ(server.Requests(1), std::vector<std::string>{"Phyde\x01"
                                                         "again.ts"});
}

}  // namespace
}  // namespace halvic::test
