// The exported class used directly, as a C++ host may: its commands, and a derived client that
// takes over frame delivery by overriding OnFrameData.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "scripted_server.h"

namespace halvic::test {
namespace {

using std::chrono::seconds;

// Records what the library delivers through the virtual call instead of a callback, and reports
// its own destruction through a flag that the test owns.
class OwnDeliveryStub : public Halvic_Stub {
 public:
  explicit OwnDeliveryStub(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
  // Sets the flag only if deleting through a Halvic_Stub pointer reaches this class, which needs a
  // virtual destructor in the base.
  ~OwnDeliveryStub() override { destroyed_.store(true); }

  // Returns a copy made under the lock, so the test can poll while a delivery appends.
  std::vector<std::string> Frames() {
    std::lock_guard guard(lock_);
    return frames_;
  }

 private:
  // Copies by length, so a zero byte does not cut a frame short. It does not call the base
  // version.
  void OnFrameData(void* data, uint32_t length) override {
    std::lock_guard guard(lock_);
    frames_.emplace_back(static_cast<const char*>(data), length);
  }

  // Refers to the test's variable, which must outlive the client because the destructor writes to
  // it.
  std::atomic<bool>& destroyed_;
  std::mutex lock_;
  std::vector<std::string> frames_;
};

TEST(ClassInterface, DerivedClientTakesOverDeliveryAndIsDestroyedWhole) {
  // One request for frames brings two messages, a frame and the batch end.
  ScriptedServer server({{kFileInfoRequest, {FileInfo("a described stream")}},
                         {kOpenRequest, {OpenAck()}},
                         {kNextFramesRequest, {Frame("first frame bytes"), FrameEnd()}}});
  ASSERT_TRUE(server.ok());
  std::atomic<bool> destroyed{false};
  FrameLog log;  // installed, but the override takes the frames instead
  {
    std::unique_ptr<Halvic_Stub> client = std::make_unique<OwnDeliveryStub>(destroyed);
    auto& own = static_cast<OwnDeliveryStub&>(*client);
    EXPECT_EQ(client->SetCallback(&FrameLog::Callback, &log), ERR_OK);

    StreamInfo info;
    const std::string port = std::to_string(server.port());
    // Makes the connection that the open below is sent on.
    ASSERT_EQ(client->GetFileInfo("127.0.0.1", port.c_str(), "films/a.ts", &info), ERR_OK);
    EXPECT_EQ(info.type, HALVIC_STREAM_FILE);
    EXPECT_EQ(info.detail, "a described stream");
    EXPECT_TRUE(client->IsConnected());
    ASSERT_NE(client->GetStreamDetail(), nullptr);
    EXPECT_STREQ(client->GetStreamDetail(), "a described stream");
    HALVIC_StreamType type{};
    EXPECT_EQ(client->GetStreamType(&type), ERR_OK);
    EXPECT_EQ(type, HALVIC_STREAM_FILE);

    ASSERT_EQ(client->Connect(server.Uri("films/a.ts").c_str(), kNoWindow, 1), ERR_OK);
    EXPECT_EQ(client->AskForNextFrames(), ERR_OK);
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // On a timeout the loop just ends, and the comparison below shows what did arrive.
    while (own.Frames().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(own.Frames(),
              (std::vector<std::string>{"first frame bytes", std::string(kFrameEndText)}));
    EXPECT_EQ(client->Play(), ERR_OK);
    EXPECT_EQ(client->Pause(), ERR_OK);
    EXPECT_EQ(client->Disconnect(), ERR_OK);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->GetStreamDetail(), nullptr);
  }
  // Released through the base class: the derived part went too.
  EXPECT_TRUE(destroyed.load());
  // Checked after the client is gone, so it covers deliveries over its whole life.
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
}  // namespace halvic::test
