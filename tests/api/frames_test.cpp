// Frame delivery end to end: fragments joined, the end of a batch, and the order of frames and
// replies that share a segment.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "scripted_server.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// A client that has queried and opened a stream, with a frame log installed.
struct OpenedClient {
  // The log outlives the client: destroying the client ends its deliveries.
  FrameLog log;
  StubPtr stub = MakeStub();

  explicit OpenedClient(const ScriptedServer& server) {
    EXPECT_EQ(Halvic_SetCallback(stub.get(), &FrameLog::Callback, &log), ERR_OK);
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX];
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &type, text), ERR_OK);
    EXPECT_EQ(Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), kNoWindow, 1), ERR_OK);
  }
};

std::map<std::uint8_t, Segments> Opening(Segments frames) {
  return {{kFileInfoRequest, {FileInfo("info")}},
          {kOpenRequest, {OpenAck()}},
          {kNextFramesRequest, std::move(frames)}};
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

TEST(Frames, FragmentsReachTheCallbackWholeWithTheUserData) {
  const std::string small = "frame-bytes-0123456789";
  const std::string three = Fragment(4, 3, 0, small.substr(0, 5)) +
                            Fragment(4, 3, 1, small.substr(5, 10)) +
                            Fragment(4, 3, 2, small.substr(15));
  const std::string big = Pattern(100000);
  std::string four;
  for (std::uint8_t i = 0; i < 4; ++i) {
    four += Fragment(4, 4, i, std::string_view(big).substr(i * std::size_t{25000}, 25000));
  }
  struct Case {
    const char* name;
    Segments segments;
    std::string frame;
  };
  const Case cases[] = {
      {"one fragment", {Frame(small) + FrameEnd()}, small},
      {"three fragments in one segment", {three + FrameEnd()}, small},
      {"three fragments, one segment each",
       {three.substr(0, 15), three.substr(15, 20), three.substr(35), FrameEnd()},
       small},
      {"cut inside a fragment header", {three.substr(0, 18), three.substr(18) + FrameEnd()}, small},
      {"cut inside the data", {three.substr(0, 12), three.substr(12) + FrameEnd()}, small},
      {"100000 bytes in four fragments",
       {four.substr(0, 30000), four.substr(30000) + FrameEnd()},
       big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Opening(c.segments));
    ASSERT_TRUE(server.ok());
    OpenedClient client(server);
    const int foreign_before = FrameLog::foreign_user_calls.load();
    EXPECT_EQ(Halvic_AskForNextFrames(client.stub.get()), ERR_OK);
    ASSERT_TRUE(client.log.WaitForFrames(2, seconds(10)));
    const std::vector<std::string> frames = client.log.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0] == c.frame) << "got " << frames[0].size() << " bytes";
    // The end of a batch arrives as the 15 bytes of text.
    EXPECT_EQ(frames[1], kFrameEndText);
    EXPECT_EQ(FrameLog::foreign_user_calls.load(), foreign_before);
  }
}

TEST(Frames, OneSegmentWithTwoFramesAndASeekReplyDeliversInOrder) {
  ScriptedServer server({{kFileInfoRequest, {FileInfo("info")}},
                         {kOpenRequest, {OpenAck()}},
                         {kSeekRequest, {Frame("A1") + Frame("B22") + SeekReply("120")}}});
  ASSERT_TRUE(server.ok());
  OpenedClient client(server);
  int32_t result = ERR_TIMEOUT;
  // 50 ms is short on a loaded machine: an answered seek gets two more tries.
  for (int tries = 0; tries < 3 && result == ERR_TIMEOUT; ++tries) {
    result = Halvic_SetPos(client.stub.get(), 3);
  }
  ASSERT_EQ(result, 120);
  // Both frames were handed over before the reply woke the seek.
  const std::vector<std::string> frames = client.log.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], "A1");
  EXPECT_EQ(frames[1], "B22");
}

TEST(Frames, NoCallbackDropsFramesAndANewOneTakesOver) {
  std::map<std::uint8_t, Segments> script = Opening({Frame("batch") + FrameEnd()});
  script[kSeekRequest] = {SeekReply("7")};
  ScriptedServer server(script);
  ASSERT_TRUE(server.ok());
  FrameLog other;  // outlives the client
  OpenedClient client(server);
  EXPECT_EQ(Halvic_SetCallback(client.stub.get(), nullptr, nullptr), ERR_OK);
  EXPECT_EQ(Halvic_AskForNextFrames(client.stub.get()), ERR_OK);
  // The seek reply is sent after the batch and handled after it: once a seek has it, the client
  // has received and dropped the whole batch. A seek that missed its 50 ms is asked again.
  int32_t seek = ERR_TIMEOUT;
  const Stopwatch watch;
  while (seek != 7 && watch.ElapsedMs() < 10000) seek = Halvic_SetPos(client.stub.get(), 7);
  ASSERT_EQ(seek, 7);
  EXPECT_EQ(client.log.Count(), 0u);

  EXPECT_EQ(Halvic_SetCallback(client.stub.get(), &FrameLog::Callback, &other), ERR_OK);
  EXPECT_EQ(Halvic_AskForNextFrames(client.stub.get()), ERR_OK);
  ASSERT_TRUE(other.WaitForFrames(2, seconds(10)));
  EXPECT_EQ(other.Frames(), (std::vector<std::string>{"batch", std::string(kFrameEndText)}));
  EXPECT_EQ(client.log.Count(), 0u);
}

// Two callbacks that each accept only their own log as user data.
std::atomic<FrameLog*> first_log{nullptr};
std::atomic<FrameLog*> second_log{nullptr};
std::atomic<int> mixed_pairs{0};

void FirstCallback(void* user, unsigned char* data, std::uint32_t length) {
  if (user != first_log.load()) mixed_pairs.fetch_add(1);
  FrameLog::Callback(user, data, length);
}

void SecondCallback(void* user, unsigned char* data, std::uint32_t length) {
  if (user != second_log.load()) mixed_pairs.fetch_add(1);
  FrameLog::Callback(user, data, length);
}

TEST(Frames, CallbackAndUserDataAreSwappedAsOnePair) {
  constexpr int kFrames = 400;
  ScriptedServer server(
      [](LoopbackServer::Connection& connection, std::uint8_t type, std::string_view) {
        if (type == kFileInfoRequest) return Segments{FileInfo("info")};
        if (type == kOpenRequest) return Segments{OpenAck()};
        if (type == kNextFramesRequest) {
          for (int burst = 0; burst < kFrames / 20; ++burst) {
            std::string bytes;
            for (int i = 0; i < 20; ++i) bytes += Frame("frame " + std::to_string(burst * 20 + i));
            if (!connection.Send(bytes)) break;
            std::this_thread::sleep_for(milliseconds(1));
          }
          return Segments{FrameEnd()};
        }
        return Segments{};
      },
      milliseconds(20));
  ASSERT_TRUE(server.ok());
  FrameLog first;
  FrameLog second;
  first_log.store(&first);
  second_log.store(&second);
  mixed_pairs.store(0);
  OpenedClient client(server);
  EXPECT_EQ(Halvic_SetCallback(client.stub.get(), &FirstCallback, &first), ERR_OK);
  EXPECT_EQ(Halvic_AskForNextFrames(client.stub.get()), ERR_OK);
  // Swap back and forth while the frames come, until all of them (and the end) are in.
  const Stopwatch watch;
  bool use_first = false;
  while (first.Count() + second.Count() < kFrames + 1 && watch.ElapsedMs() < 20000) {
    if (use_first) {
      Halvic_SetCallback(client.stub.get(), &FirstCallback, &first);
    } else {
      Halvic_SetCallback(client.stub.get(), &SecondCallback, &second);
    }
    use_first = !use_first;
    std::this_thread::yield();
  }
  EXPECT_EQ(first.Count() + second.Count(), static_cast<std::size_t>(kFrames + 1));
  EXPECT_EQ(mixed_pairs.load(), 0);
  EXPECT_EQ(client.log.Count(), 0u);
  // Destroy the client before the logs go: they outlive its deliveries.
  client.stub.reset();
}

}  // namespace
}  // namespace halvic::test
