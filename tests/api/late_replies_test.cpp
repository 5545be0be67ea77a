// A server that answers every request correctly, but some of them late: the reply to a
// command that has already timed out must never be taken as the answer to the next command.
// And one that never answers one request: the commands after it must work again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_fixture.h"
#include "scripted_server.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// Every seek is answered 80 ms late, past the seek's 50 ms; the query of "late" 1300 ms late,
// past the query's 1000 ms. The other replies are late too, by less than their command waits,
// so that each comes well apart from the late one before it.
constexpr milliseconds kLateSeek{80};
constexpr milliseconds kLateQuery{1300};
constexpr milliseconds kSlowQuery{300};
constexpr milliseconds kSlowOpen{200};

// Seeks are answered with their position, file information with the path's own text, and
// every open is refused.
Segments Answer(LoopbackServer::Connection&, std::uint8_t type, std::string_view request) {
  const std::string body(request.substr(6));
  switch (type) {
    case kSeekRequest:
      std::this_thread::sleep_for(kLateSeek);
      return {SeekReply(std::to_string(std::stoul(body)))};
    case kFileInfoRequest:
      if (body == "late") std::this_thread::sleep_for(kLateQuery);
      if (body == "next") std::this_thread::sleep_for(kSlowQuery);
      return {FileInfo(body + " information")};
    case kOpenRequest:
      std::this_thread::sleep_for(kSlowOpen);
      return {NoFile()};
    default:
      return {};
  }
}

struct Context {
  Halvic_Stub* stub;
  const ScriptedServer& server;
  std::string text;  // what the last query wrote
};

int32_t Query(Context& context, const char* path) {
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX] = "";
  const int32_t result =
      Halvic_QueryStreamInfo(context.stub, context.server.Uri(path).c_str(), &type, text);
  context.text = text;
  return result;
}

TEST(LateReplies, AReplyToATimedOutCommandIsNeverTheAnswerToTheNext) {
  using Command = std::function<int32_t(Context&)>;
  const Command late_seek = [](Context& c) { return Halvic_SetPos(c.stub, 2000); };
  const Command late_query = [](Context& c) { return Query(c, "late"); };
  struct Case {
    const char* name;
    Command late;
    Command next;
    int32_t result;         // of the next command: its own answer, or a time-out
    const char* text;       // what a query wrote, or null
    long long deadline_ms;  // how long the next command is asked again while it times out
  };
  const Case cases[] = {
      // Each seek misses its wait; the late reply to the first must not answer the second.
      {"seek after a late seek", late_seek, [](Context& c) { return Halvic_SetPos(c.stub, 3000); },
       ERR_TIMEOUT, nullptr, 1000},
      {"open after a late seek", late_seek,
       [](Context& c) {
         return Halvic_ConnectByURI(c.stub, c.server.Uri("gone").c_str(), kNoWindow, 1);
       },
       ERR_INVALID_PARAM, nullptr, 10000},
      {"query after a late query", late_query, [](Context& c) { return Query(c, "next"); }, ERR_OK,
       "next information", 10000},
      // The seeks asked while the late query's reply comes in all miss their waits.
      {"seek after a late query", late_query, [](Context& c) { return Halvic_SetPos(c.stub, 5); },
       ERR_TIMEOUT, nullptr, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(&Answer, milliseconds(0));
    ASSERT_TRUE(server.ok());
    StubPtr stub = MakeStub();
    Context context{stub.get(), server, {}};
    ASSERT_EQ(Query(context, "a.ts"), ERR_OK);
    ASSERT_EQ(c.late(context), ERR_TIMEOUT);
    // On a loaded machine an answered command may still miss its wait: it is asked again,
    // and whatever it returns short of a time-out has to be its own answer.
    const Stopwatch watch;
    int32_t result = ERR_TIMEOUT;
    while (result == ERR_TIMEOUT && watch.ElapsedMs() < c.deadline_ms) result = c.next(context);
    EXPECT_EQ(result, c.result);
    if (c.text != nullptr) {
      EXPECT_EQ(context.text, c.text);
    }
  }
}

TEST(LateReplies, AReplyNobodyAskedForIsDropped) {
  // Each batch comes with a seek reply nobody asked for; the seeks after it still get their
  // own answers.
  ScriptedServer server(
      [](LoopbackServer::Connection&, std::uint8_t type, std::string_view request) {
        switch (type) {
          case kFileInfoRequest:
            return Segments{FileInfo("information")};
          case kNextFramesRequest:
            return Segments{SeekReply("999") + FrameEnd()};
          case kSeekRequest:
            return Segments{SeekReply(std::to_string(std::stoul(std::string(request.substr(6)))))};
          default:
            return Segments{};
        }
      },
      milliseconds(0));
  ASSERT_TRUE(server.ok());
  FrameLog batch_ends;  // outlives the client
  StubPtr stub = MakeStub();
  Halvic_SetCallback(stub.get(), &FrameLog::Callback, &batch_ends);
  Context context{stub.get(), server, {}};
  ASSERT_EQ(Query(context, "a.ts"), ERR_OK);
  for (const uint32_t position : {11u, 12u, 13u}) {
    SCOPED_TRACE(position);
    // The stray reply stands before the batch end, so it has been dealt with once the end is in.
    const std::size_t batches = batch_ends.Count() + 1;
    ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
    ASSERT_TRUE(batch_ends.WaitForFrames(batches, seconds(10)));
    const Stopwatch watch;
    int32_t result = ERR_TIMEOUT;
    while (result == ERR_TIMEOUT && watch.ElapsedMs() < 10000) {
      result = Halvic_SetPos(stub.get(), position);
    }
    EXPECT_EQ(result, static_cast<int32_t>(position));
  }
}

// Answers every request at once, but never the query of "lost" nor the seek to 2000; a batch is
// one frame and its end.
Segments AnswerAllButOne(LoopbackServer::Connection&, std::uint8_t type, std::string_view request) {
  const std::string body(request.substr(6));
  switch (type) {
    case kFileInfoRequest:
      return body == "lost" ? Segments{} : Segments{FileInfo(body + " information")};
    case kOpenRequest:
      return {OpenAck()};
    case kSeekRequest:
      return std::stoul(body) == 2000 ? Segments{}
                                      : Segments{SeekReply(std::to_string(std::stoul(body)))};
    case kNextFramesRequest:
      return {Frame("frame") + FrameEnd()};
    default:
      return {};
  }
}

TEST(LateReplies, AReplyThatNeverComesLeavesLaterCommandsWorking) {
  using Command = std::function<int32_t(Context&)>;
  const Command open = [](Context& c) {
    return Halvic_ConnectByURI(c.stub, c.server.Uri("a.ts").c_str(), kNoWindow, 1);
  };
  const Command lost_seek = [](Context& c) { return Halvic_SetPos(c.stub, 2000); };
  const Command lost_query = [](Context& c) { return Query(c, "lost"); };
  struct Case {
    const char* name;
    bool opened;  // the stream was open before the lost reply, and must be open after it
    Command lost;
    Command next;
    int32_t result;
    const char* text;  // what a query wrote, or null
  };
  const Case cases[] = {
      {"seek after a lost seek", true, lost_seek,
       [](Context& c) { return Halvic_SetPos(c.stub, 3000); }, 3000, nullptr},
      {"open after a lost seek", false, lost_seek, open, ERR_OK, nullptr},
      {"query after a lost query", false, lost_query, [](Context& c) { return Query(c, "next"); },
       ERR_OK, "next information"},
      {"seek after a lost query", true, lost_query,
       [](Context& c) { return Halvic_SetPos(c.stub, 7); }, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(&AnswerAllButOne, milliseconds(0));
    ASSERT_TRUE(server.ok());
    FrameLog frames;  // outlives the client
    StubPtr stub = MakeStub();
    Halvic_SetCallback(stub.get(), &FrameLog::Callback, &frames);
    Context context{stub.get(), server, {}};
    ASSERT_EQ(Query(context, "a.ts"), ERR_OK);
    if (c.opened) {
      ASSERT_EQ(open(context), ERR_OK);
    }
    ASSERT_EQ(c.lost(context), ERR_TIMEOUT);
    // Every command after it gets its own answer, not just the first.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // A loaded machine may still make an answered command miss its wait: asked again.
      const Stopwatch watch;
      int32_t result = ERR_TIMEOUT;
      while (result == ERR_TIMEOUT && watch.ElapsedMs() < 10000) result = c.next(context);
      EXPECT_EQ(result, c.result);
      if (c.text != nullptr) {
        EXPECT_EQ(context.text, c.text);
      }
    }
    EXPECT_TRUE(Halvic_IsConnected(stub.get()));
    // The connection went on, or a new one took its place with the stream opened again
    // before anything else was asked on it.
    const std::size_t last = server.loopback().ConnectionCount() - 1;
    if (c.opened && last > 0) {
      const auto first = server.Requests(0);
      const auto renewed = server.Requests(last);
      ASSERT_GE(first.size(), 2u);
      ASSERT_FALSE(renewed.empty());
      EXPECT_EQ(static_cast<std::uint8_t>(first[1][5]), kOpenRequest);
      EXPECT_EQ(renewed[0], first[1]);
    }
    // And frames still come.
    ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
    EXPECT_TRUE(frames.WaitForFrames(1, seconds(10)));
    EXPECT_EQ(frames.Frames().at(0), "frame");
  }
}

}  // namespace
}  // namespace halvic::test
