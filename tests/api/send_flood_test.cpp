// A server that never reads and floods the client with batch ends, to a host that asks for the
// next batch on each (as hosts do): the client's requests pile up where the server does not
// take them. The client holds a bounded number of them, then treats the connection as broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "client_fixture.h"
#include "scripted_server.h"
#include "support/notice_target.h"
#include "support/process_probe.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// AddressSanitizer holds freed memory back in its quarantine (hundreds of MB), so resident
// memory says nothing there about what the library keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTellsUsage = false;
#else
constexpr bool kResidentMemoryTellsUsage = true;
#endif

// Asks for the next batch on each batch end, from inside the callback.
struct Asker {
  Halvic_Stub* stub = nullptr;
  std::atomic<long long> batch_ends{0};

  static void Callback(void* user, unsigned char* data, std::uint32_t length) {
    auto* self = static_cast<Asker*>(user);
    if (std::string_view(reinterpret_cast<const char*>(data), length) != kFrameEndText) return;
    self->batch_ends.fetch_add(1);
    Halvic_AskForNextFrames(self->stub);
  }
};

TEST(SendFlood, PeerThatNeverReadsIsABrokenConnectionAndMemoryStaysFlat) {
  // Once the host asks for frames the server reads no more: it sends batch ends, six bytes
  // each, a thousand at a time, until the client gives up the connection. Its receive buffer
  // is fixed small, as a busy server's would be, so that what the kernels hold is about the
  // client's send buffer: under Wine the server's buffer otherwise grows to megabytes, and
  // filling it takes minutes there.
  std::atomic<bool> flooding{false};
  ScriptedServer server(
      [&flooding](LoopbackServer::Connection& connection, std::uint8_t type, std::string_view) {
        if (type == kFileInfoRequest) return Segments{FileInfo("information")};
        if (type == kOpenRequest) return Segments{OpenAck()};
        if (type != kNextFramesRequest || flooding.exchange(true)) return Segments{};
        connection.SetReceiveBuffer(16 << 10);
        std::string ends;
        for (int i = 0; i < 1000; ++i) ends += FrameEnd();
        while (connection.Send(ends)) {
        }
        return Segments{};
      },
      milliseconds(0));
  ASSERT_TRUE(server.ok());
  NoticeTarget target;
  ASSERT_TRUE(target.ok());
  Asker asker;  // outlives the client
  StubPtr stub = MakeStub();
  asker.stub = stub.get();
  Halvic_SetCallback(stub.get(), &Asker::Callback, &asker);
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  ASSERT_EQ(Halvic_QueryStreamInfo(stub.get(), server.Uri("a.ts").c_str(), &type, text), ERR_OK);
  ASSERT_EQ(
      Halvic_ConnectByURI(stub.get(), server.Uri("a.ts").c_str(), target.window(), kNoticeMessage),
      ERR_OK);
  const std::size_t before = ResidentBytes();
  std::size_t most = before;
  ASSERT_EQ(Halvic_AskForNextFrames(stub.get()), ERR_OK);

  std::optional<ReceivedNotice> notice;
  const Stopwatch watch;
  // Some 50,000 requests go before the client gives up: a fraction of a second natively, about
  // ten seconds under Wine. The limit only ends a hang.
  while (!notice && watch.ElapsedMs() < 180000) {
    notice = target.Next(milliseconds(50));
    most = std::max(most, ResidentBytes());
  }
  ASSERT_TRUE(notice.has_value()) << "no broken-connection notice; batch ends seen "
                                  << asker.batch_ends.load();
  EXPECT_EQ(notice->message, kNoticeMessage);
  EXPECT_EQ(notice->wparam, 1u);
  EXPECT_TRUE(WaitDisconnected(stub.get(), seconds(10)));
  // More requests were asked for than the client's 64 KiB hold (the kernel's buffers took
  // the others) before it gave up. Had each held a 4 KiB block, the growth below would be
  // tens of megabytes at the least.
  EXPECT_GT(asker.batch_ends.load(), (64 << 10) / 6);
  // And not megabytes of them: the client's send buffer is kept small (left to grow, the
  // system's took some 720,000 requests here before the client saw the peer had stopped).
  EXPECT_LT(asker.batch_ends.load(), 250000);
  if (kResidentMemoryTellsUsage && before != 0) {
    EXPECT_LT(most - before, std::size_t{48} << 20)
        << "resident memory grew from " << before << " to " << most << " bytes";
  }
  EXPECT_FALSE(target.Next(milliseconds(200)).has_value()) << "a second notice";
}

}  // namespace
}  // namespace halvic::test
