// The start-up decision of the module, with the probe and the message box played by fakes: a
// socket layer that refuses to start cannot be had where the tests run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/halvic_app.h"

namespace halvic {
namespace {

struct FakeSystem {
  static inline bool socket_layer_starts = true;
  static inline int probes = 0;
  static inline std::vector<std::string> boxes;

  static bool Probe() noexcept {
    ++probes;
    return socket_layer_starts;
  }
  static void Show(const char* text) noexcept { boxes.emplace_back(text); }
};

class HalvicAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSystem::socket_layer_starts = true;
    FakeSystem::probes = 0;
    FakeSystem::boxes.clear();
  }

  HalvicApp app_{HalvicApp::Services{&FakeSystem::Probe, &FakeSystem::Show}};
};

TEST_F(HalvicAppTest, InitInstanceAcceptsExactlyWhenTheSocketLayerStarts) {
  struct Case {
    bool socket_layer_starts;
    bool accepted;
    std::size_t boxes;
  };
  for (const Case& c : {Case{true, true, 0}, Case{false, false, 1}}) {
    SetUp();
    FakeSystem::socket_layer_starts = c.socket_layer_starts;
    EXPECT_EQ(app_.InitInstance(), c.accepted) << "socket layer starts: " << c.socket_layer_starts;
    EXPECT_EQ(FakeSystem::probes, 1);
    EXPECT_EQ(FakeSystem::boxes.size(), c.boxes);
  }
}

TEST_F(HalvicAppTest, RefusedLoadShowsOneBoxThatNamesTheCause) {
  FakeSystem::socket_layer_starts = false;
  EXPECT_FALSE(app_.Attach());
  EXPECT_FALSE(app_.Running());
  ASSERT_EQ(FakeSystem::boxes.size(), 1u);
  EXPECT_EQ(FakeSystem::boxes[0], kSocketLayerMissingText);
  EXPECT_NE(FakeSystem::boxes[0].find("Windows Sockets 2.2"), std::string::npos);

  // The runtime follows a refused attach with a detach: it must neither probe nor show again.
  app_.Detach();
  EXPECT_EQ(FakeSystem::probes, 1);
  EXPECT_EQ(FakeSystem::boxes.size(), 1u);
  EXPECT_FALSE(app_.Running());
}

TEST_F(HalvicAppTest, AcceptedLoadRunsUntilDetach) {
  EXPECT_TRUE(app_.Attach());
  EXPECT_TRUE(app_.Running());
  app_.Detach();
  EXPECT_FALSE(app_.Running());
  app_.Detach();
  EXPECT_FALSE(app_.Running());
  EXPECT_EQ(FakeSystem::probes, 1);
  EXPECT_TRUE(FakeSystem::boxes.empty());
}

TEST_F(HalvicAppTest, ALaterLoadProbesAgain) {
  FakeSystem::socket_layer_starts = false;
  EXPECT_FALSE(app_.Attach());
  app_.Detach();
  FakeSystem::socket_layer_starts = true;
  EXPECT_TRUE(app_.Attach());
  EXPECT_EQ(FakeSystem::probes, 2);
  EXPECT_EQ(FakeSystem::boxes.size(), 1u);
}

}  // namespace
}  // namespace halvic
