// Servers by name and over IPv6, end to end through the flat functions: a query, an open and a
// batch of frames against a scripted server on 127.0.0.1 or ::1, names that do not resolve or
// lead nowhere, and the bracket forms a URI may not take.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "scripted_server.h"
#include "support/environment_setting.h"
#include "support/process_probe.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;
using Family = LoopbackServer::Family;

// The longest a failed name may take: the library's bound on a look-up (3 s) with room for a
// loaded machine; a hung resolver would take far longer.
constexpr long long kPromptMs = 6000;

// Answers a query, an open and one request for frames (two frames and the batch's end).
class StreamServer {
 public:
  explicit StreamServer(Family family) : server_(family) {
    server_.SetResponder([](LoopbackServer::Connection& connection, std::string_view arrived,
                            std::string_view) {
      for (const std::string& request : SplitRequests(arrived)) {
        const std::uint8_t type = request.size() > 5 ? static_cast<std::uint8_t>(request[5]) : 0;
        if (type == kFileInfoRequest) connection.Send(FileInfo("by name"));
        if (type == kOpenRequest) connection.Send(OpenAck());
        if (type == kNextFramesRequest) {
          connection.Send(Frame("first frame") + Frame("second frame") + FrameEnd());
        }
      }
    });
  }

  bool ok() const { return server_.ok(); }
  std::uint16_t port() const { return server_.port(); }
  const LoopbackServer& loopback() const { return server_; }

 private:
  LoopbackServer server_;
};

struct StreamCase {
  const char* host;  // as the URI writes it
  Family family;     // where the server listens
};

TEST(HostNames, NamesAndIPv6AddressesQueryOpenAndStream) {
  const StreamCase cases[] = {
      {"localhost", Family::kIPv4},         {"LocalHost", Family::kIPv4}, {"[::1]", Family::kIPv6},
      {"[0:0:0:0:0:0:0:1]", Family::kIPv6}, {"[::0:1]", Family::kIPv6},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.host);
    StreamServer server(c.family);
    if (!server.ok()) {
      // Only a machine without IPv6 on its loopback gets here.
      ASSERT_EQ(c.family, Family::kIPv6) << "no server on 127.0.0.1";
      std::printf("skipped %s: nothing can listen on ::1 here\n", c.host);
      continue;
    }
    const std::string uri =
        std::string("vodu://") + c.host + ":" + std::to_string(server.port()) + "/films/a.ts";
    FrameLog log;
    StubPtr stub = MakeStub();
    ASSERT_EQ(Halvic_SetCallback(stub.get(), &FrameLog::Callback, &log), ERR_OK);
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX] = "";
    ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &type, text), ERR_OK);
    EXPECT_STREQ(text, "by name");
    EXPECT_EQ(type, HALVIC_STREAM_FILE);
    ASSERT_EQ(Halvic_ConnectByURI(stub.get(), uri.c_str(), kNoWindow, 1), ERR_OK);
    ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);
    ASSERT_TRUE(log.WaitForFrames(3, seconds(10)));
    const std::vector<std::string> frames = log.Frames();
    EXPECT_EQ(frames[0], "first frame");
    EXPECT_EQ(frames[1], "second frame");
    EXPECT_EQ(frames[2], kFrameEndText);
    EXPECT_TRUE(Halvic_IsConnected(stub.get()));
    // One connection carried it all: the file-information request with the path first.
    EXPECT_EQ(server.loopback().ConnectionCount(), 1u);
    const std::vector<std::string> requests = SplitRequests(server.loopback().Received(0));
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "Phyde\x01"
              "films/a.ts");
    Halvic_Disconnect(stub.get());
  }
}

struct FailedNameCase {
  const char* host;
  bool live_port;  // a listening IPv4 server's port, to show the host alone fails
};

TEST(HostNames, NamesThatLeadNowhereFailPromptlyWithConnect) {
  StreamServer server(Family::kIPv4);
  ASSERT_TRUE(server.ok());
  const std::uint16_t unused = UnusedPort();
  const FailedNameCase cases[] = {
      {"no-such-host.invalid", true},  // does not resolve
      {"localhost", false},            // resolves; nothing listens there
      {"[::1]", true},                 // the server listens on 127.0.0.1 only
      {"[100::1]", true},              // an address set aside to lead nowhere
  };
  for (const FailedNameCase& c : cases) {
    SCOPED_TRACE(c.host);
    const std::uint16_t port = c.live_port ? server.port() : unused;
    const std::string uri = std::string("vodu://") + c.host + ":" + std::to_string(port) + "/a.ts";
    StubPtr stub = MakeStub();
    HALVIC_StreamType type = static_cast<HALVIC_StreamType>(77);
    char text[HALVIC_DETAIL_MAX] = "untouched";
    const Stopwatch watch;
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &type, text), ERR_CONNECT);
    EXPECT_LT(watch.ElapsedMs(), kPromptMs);
    EXPECT_FALSE(Halvic_IsConnected(stub.get()));
    EXPECT_EQ(type, static_cast<HALVIC_StreamType>(77));
    EXPECT_STREQ(text, "untouched");
  }
  EXPECT_EQ(server.loopback().ConnectionCount(), 0u);
}

// A name that fails leaves the line a failed connect leaves, in the log the host placed.
TEST(HostNames, FailedNameIsLoggedAsAFailedConnectWhereTheHostSays) {
  TempDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string log = dir.File("host.log");
  const std::string uri = "vodu://no-such-host.invalid:" + std::to_string(UnusedPort()) + "/a.ts";
  {
    EnvironmentSetting setting("HALVIC_LOG", log.c_str());
    StubPtr stub = MakeStub();
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX];
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &type, text), ERR_CONNECT);
  }
  const std::string content = ReadWholeFile(log);
  ASSERT_EQ(content.size(), 24u + 33u + 2u) << content;
  EXPECT_EQ(content.substr(23), " Create Client Socket Faild :10060\r\n");
}

TEST(HostNames, BadBracketFormsAreInvalidUrisAndReachNoServer) {
  StreamServer server(Family::kIPv4);
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const std::string cases[] = {
      "vodu://[::1/a.ts",                      // no closing bracket
      "vodu://::1]/a.ts",                      // no opening one
      "vodu://[]:" + port + "/a.ts",           // nothing inside
      "vodu://[::1]x:" + port + "/a.ts",       // text after the bracket
      "vodu://[::1]]:" + port + "/a.ts",       // a second one
      "vodu://[[::1]]:" + port + "/a.ts",      // brackets inside brackets
      "vodu://[127.0.0.1]:" + port + "/a.ts",  // IPv4 belongs outside brackets
      "vodu://[localhost]:" + port + "/a.ts",  // so do names
      "vodu://[1:2:3:4:5:6:7:8:9]/a.ts",       // nine groups
      "vodu://[1::2::3]/a.ts",                 // two gaps
      "vodu://[12345::1]/a.ts",                // a group of five digits
      "vodu://[::1%25lo]/a.ts",                // a zone index
      "vodu://local[host]:" + port + "/a.ts",  // a bracket inside a name
      "vodu://127.0.0.1:" + port + "]/a.ts",   // one in the port
      "vodm://[:::1]:" + port + "/a.ts",
  };
  for (const std::string& uri : cases) {
    SCOPED_TRACE(uri);
    StubPtr stub = MakeStub();
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX];
    EXPECT_EQ(Halvic_QueryStreamInfo(stub.get(), uri.c_str(), &type, text), ERR_INVALID_URI);
  }
  EXPECT_EQ(server.loopback().ConnectionCount(), 0u);
}

}  // namespace
}  // namespace halvic::test
