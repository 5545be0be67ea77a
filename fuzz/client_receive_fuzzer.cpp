// The client's whole receive path: arbitrary bytes, cut into arbitrary blocks, reach a client
// object as its transport would deliver them (reassembly, dispatch, replies, frame delivery),
// while the host's commands run beside them and wait for replies. Checked: no frame reaches
// the host's callback longer than a record allows, no reply text passes its limit, and every
// command returns within its wait. Memory faults are AddressSanitizer's to find.
//
// The client is connected to a local listener that never answers, so that its commands are
// really sent; every reply it sees comes from the fuzzed bytes. Its waits are shortened for
// speed; what is checked is that no byte sequence makes a command outlast them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/client_core.h"
#include "client/stub_access.h"
#include "halvic.h"
#include "protocol/wire.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReplyWait{2};
constexpr milliseconds kSeekWait{1};
// Room for a loaded machine: a command that is merely descheduled is not a hang.
constexpr milliseconds kLeeway{2000};

void Check(bool ok) {
  if (!ok) std::abort();
}

// A listener on 127.0.0.1 that accepts the clients' connections and keeps the newest open,
// reading nothing and sending nothing.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener_ >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    socklen_t length = sizeof address;
    Check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = std::to_string(ntohs(address.sin_port));
    Check(::listen(listener_, 64) == 0);
    std::thread([this] { AcceptLoop(); }).detach();
  }

  const char* port() const { return port_.c_str(); }

 private:
  [[noreturn]] void AcceptLoop() {
    int held = -1;
    for (;;) {
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      // The client before has been destroyed by the time the next one connects.
      if (held >= 0) ::close(held);
      held = accepted;
    }
  }

  int listener_ = -1;
  std::string port_;
};

void CheckFrame(void*, unsigned char* data, std::uint32_t length) {
  Check(length < halvic::kMaxMessageSize);
  Check(data != nullptr || length == 0);
  // Every byte handed over must be readable (AddressSanitizer sees to that).
  volatile unsigned char sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) sum = static_cast<unsigned char>(sum + data[i]);
}

// One host command at a time, on a thread of its own as a host's would be.
class Command {
 public:
  void Start(Halvic_Stub& stub, std::uint8_t which, std::uint32_t argument) {
    Join();
    thread_ = std::thread([&stub, which, argument] { Run(stub, which, argument); });
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void Run(Halvic_Stub& stub, std::uint8_t which, std::uint32_t argument) {
    const auto begun = std::chrono::steady_clock::now();
    milliseconds wait{0};
    switch (which % 4) {
      case 0: {
        StreamInfo info;
        const int32_t result = stub.GetFileInfo("127.0.0.1", "0", "f", &info);
        Check(result == ERR_OK || result == ERR_TIMEOUT || result == ERR_INVALID_PARAM ||
              result == ERR_SERVER_FULL || result == ERR_CONNECT);
        Check(info.detail.size() < HALVIC_DETAIL_MAX);
        if (result == ERR_OK) Check(std::strlen(stub.GetStreamDetail()) < HALVIC_DETAIL_MAX);
        wait = kReplyWait;
        break;
      }
      case 1: {
        const int32_t result = stub.Connect("vodu://127.0.0.1/f", {}, 1);
        Check(result == ERR_OK || result == ERR_TIMEOUT || result == ERR_INVALID_PARAM ||
              result == ERR_SERVER_FULL);
        wait = kReplyWait;
        break;
      }
      case 2:
        stub.SetPos(argument);
        wait = kSeekWait;
        break;
      default:
        Check(stub.AskForNextFrames() == ERR_OK);
        break;
    }
    Check(std::chrono::steady_clock::now() - begun < wait + kLeeway);
  }

  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SilentServer server;
  Halvic_Stub stub;
  halvic::ClientCore& core = halvic::StubAccess::Core(stub);
  stub.SetCallback(&CheckFrame, nullptr);
  // Connects the client without waiting; the query goes unanswered unless the bytes below
  // answer it late.
  core.SetWaitsForTest(milliseconds(0), milliseconds(0));
  StreamInfo info;
  if (stub.GetFileInfo("127.0.0.1", server.port(), "f", &info) == ERR_CONNECT) return 0;
  core.SetWaitsForTest(kReplyWait, kSeekWait);

  // Each step begins with a control byte. Its top bit set: a host command (the low bits choose
  // which; the next byte is a seek's position) starts beside the bytes that follow. Clear: a
  // block of 1 to 128 bytes, or with bit 6 of (1 to 64) times 64 bytes (up to 4096, the most
  // one delivery carries), goes to the client as one delivery.
  Command command;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    if (control & 0x80) {
      const std::uint32_t argument = at < size ? data[at++] : 0;
      command.Start(stub, control, argument);
      continue;
    }
    std::size_t n = (control & 0x40) ? ((control & 0x3F) + 1u) * 64u : (control & 0x3F) + 1u;
    if (n > size - at) n = size - at;
    if (n == 0) break;
    Halvic_Stub::OnReceiveData(data + at, static_cast<std::uint32_t>(n), &stub);
    at += n;
  }
  command.Join();
  stub.Disconnect();
  return 0;
}
