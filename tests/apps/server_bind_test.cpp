// Where the server listens: dotted IPv4, IPv6 literals and names, reached by raw clients.
#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "apps_support.h"

namespace halvic::apps_test {
namespace {

constexpr std::uint8_t kInfo = 1;

// What the system's resolver gives for `name`, as numeric addresses, each once.
std::vector<std::string> Resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type; AF_UNSPEC lets both
  // IPv4 and IPv6 through.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  // On failure there is no list to free, and the empty result is caught by the caller's check that
  // there is an address to try.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    ::getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// True when the file-information request over `address` is answered with the file's facts.
bool Answers(const std::string& address, std::uint16_t port) {
  // The constructor throws when it can't connect, so an unreachable address leaves this function
  // as an exception, not as false.
  RawClient client(address, port);
  client.Send(Request(kInfo, "a.ts"));
  const auto reply = client.ReadMessage();
  return reply && reply->type == kInfo &&
         std::string(reply->data.begin(), reply->data.end()).find("frame_size=") !=
             std::string::npos;
}

class ServerBindTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir_.path() / "a.ts", TsBytes(20, 3)); }

  // The server keeps writing to `log_` and serving from `dir_`. Both are fixture members, so they
  // outlive the server that the test body holds.
  std::unique_ptr<server::Server> Serve(const std::string& bind) {
    auto options = TestOptions(dir_.path());
    options.bind = bind;
    options.log = &log_;
    return StartServer(options);
  }

  TempDir dir_;
  std::ostringstream log_;
};

TEST_F(ServerBindTest, ServesOnTheAddressesTheBindTextStandsFor) {
  struct Case {
    std::string bind;
    std::vector<std::string> reached_at;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      // Every address the name has, all on the one port.
      {"localhost", Resolve("localhost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    // With no addresses the loop below would check nothing and the case would pass.
    ASSERT_FALSE(c.reached_at.empty());
    auto server = Serve(c.bind);
    for (const auto& address : c.reached_at) {
      SCOPED_TRACE(address);
      EXPECT_TRUE(Answers(address, server->Port()));
    }
  }
}

TEST_F(ServerBindTest, AnIpv6ServerIsNotAlsoOnIpv4AndNamesItsPlacesInBrackets) {
  auto server = Serve("::1");
  const std::uint16_t port = server->Port();
  EXPECT_TRUE(Answers("::1", port));
  EXPECT_THROW(RawClient("127.0.0.1", port), std::runtime_error);
  // The log is read after the stop because a string stream has no locking of its own against a
  // server still writing to it.
  server->Stop();
  const std::string log = log_.str();
  // The newline pins the end of the port: without it, port 900 would also match a log that says
  // 9000.
  EXPECT_NE(log.find("on [::1]:" + std::to_string(port) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("halvic serve: [::1]:"), std::string::npos) << log;
  EXPECT_NE(log.find(" connected"), std::string::npos) << log;
}

TEST_F(ServerBindTest, ATextThatIsNoAddressAndNoKnownNameIsRefusedAtStart) {
  for (const std::string bind : {"", "[::1", "::1]", "no-such-host.invalid", "127.0.0.1:9000"}) {
    SCOPED_TRACE(bind);
    auto options = TestOptions(dir_.path());
    options.bind = bind;
    server::Server server(options);
    EXPECT_THROW(server.Start(), std::system_error);
  }
}

TEST_F(ServerBindTest, APortInUseOnTheAddressIsRefusedAtStart) {
  auto first = Serve("::1");
  auto options = TestOptions(dir_.path());
  // The bracketed spelling means the same address as the first server's "::1", so the clash must
  // be found on the address and not on the text.
  options.bind = "[::1]";
  options.port = first->Port();
  server::Server second(options);
  EXPECT_THROW(second.Start(), std::system_error);
  // The failed start must leave the first server's listener working.
  EXPECT_TRUE(Answers("::1", first->Port()));
}

}  // namespace
}  // namespace halvic::apps_test
