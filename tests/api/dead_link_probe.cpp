// Run inside a network namespace of its own (`unshare -n`): serves a stream on loopback to a
// client of the library, then drops every packet the server sends, as if its host had
// vanished, and reports how long the client took to announce the broken connection.
//
//   dead_link_probe idle      the client waits for frames when the link dies
//   dead_link_probe request   the client also sends a request into the dead link
//
// Prints one line "notice after N ms" and exits 0, or a line saying what failed and exits 1.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "scripted_server.h"
#include "support/notice_target.h"

namespace halvic::test {
namespace {

constexpr const char* kTable = "halvic_dead_link";

bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

bool Nft(const std::string& command) {
  const std::string line = "nft " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Every packet from the server's port is dropped on its way out: the client hears nothing
// more, not even acknowledgements, while its own packets still reach the server.
bool DropServerPackets(std::uint16_t port) {
  return Nft(std::string("add table inet ") + kTable) &&
         Nft(std::string("add chain inet ") + kTable +
             " out '{ type filter hook output priority 0; }'") &&
         Nft(std::string("add rule inet ") + kTable + " out tcp sport " + std::to_string(port) +
             " drop");
}

struct FrameCounter {
  std::atomic<std::size_t> bytes{0};
  static void Callback(void* user, unsigned char*, std::uint32_t length) {
    static_cast<FrameCounter*>(user)->bytes.fetch_add(length);
  }
};

int Fail(const char* what) {
  std::printf("dead link probe: %s\n", what);
  return 1;
}

int Run(bool send_request) {
  if (!BringLoopbackUp()) return Fail("cannot bring the loopback interface up");
  // Once asked for frames the server streams them until its connection fails.
  ScriptedServer server(
      [](LoopbackServer::Connection& connection, std::uint8_t type, std::string_view) {
        if (type == kFileInfoRequest) return Segments{FileInfo("information")};
        if (type == kOpenRequest) return Segments{OpenAck()};
        if (type != kNextFramesRequest) return Segments{};
        const std::string frame = Frame(std::string(16000, 'f'));
        while (connection.Send(frame)) {
        }
        return Segments{};
      },
      milliseconds(0));
  if (!server.ok()) return Fail("the server cannot listen");
  NoticeTarget target;
  if (!target.ok()) return Fail("no notice target");
  FrameCounter frames;
  Halvic_Stub* stub = Halvic_Create();
  Halvic_SetCallback(stub, &FrameCounter::Callback, &frames);
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  int result = 1;
  const std::string uri = server.Uri("a.ts");
  if (Halvic_QueryStreamInfo(stub, uri.c_str(), &type, text) != ERR_OK ||
      Halvic_ConnectByURI(stub, uri.c_str(), target.window(), kNoticeMessage) != ERR_OK) {
    result = Fail("the stream did not open");
  } else {
    Halvic_AskForNextFrames(stub);
    const Stopwatch streaming;
    while (frames.bytes.load() < (4u << 20) && streaming.ElapsedMs() < 20000) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (frames.bytes.load() < (4u << 20)) {
      result = Fail("the stream did not flow");
    } else if (!DropServerPackets(server.port())) {
      result = Fail("nftables refused the rule");
    } else {
      const Stopwatch silence;
      if (send_request) Halvic_AskForNextFrames(stub);
      const auto notice = target.Next(milliseconds(90000));
      if (!notice) {
        result = Fail("no notice within 90 s");
      } else if (notice->message != kNoticeMessage || notice->wparam != 1) {
        result = Fail("a notice with the wrong content");
      } else {
        std::printf("notice after %lld ms\n", silence.ElapsedMs());
        result = 0;
      }
    }
  }
  // Let the server's packets through again, so its connection ends as the client goes.
  Nft(std::string("delete table inet ") + kTable);
  Halvic_Destroy(stub);
  std::fflush(stdout);
  return result;
}

}  // namespace
}  // namespace halvic::test

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "idle") != 0 && std::strcmp(argv[1], "request") != 0)) {
    std::fprintf(stderr, "usage: %s idle|request\n", argv[0]);
    return 2;
  }
  return halvic::test::Run(std::strcmp(argv[1], "request") == 0);
}
