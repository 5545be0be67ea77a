// The built `halvic` tool, run as a process against a server in this test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps_support.h"

extern char** environ;

namespace halvic::apps_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Joined piece by piece: GCC 12 warns falsely (-Wrestrict) on some literal + string sums.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text.append(part);
  return text;
}

struct ToolRun {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Tool {
 public:
  explicit Tool(const TempDir& dir) : dir_(dir) {}

  // Starts the tool; its output goes to files in the test's directory.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {HALVIC_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_.path() / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
  }

  // Waits at most `limit`; a tool that is still running then is killed and reported as -1.
  ToolRun Finish(pid_t pid, std::chrono::milliseconds limit = 30000ms) {
    ToolRun run;
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not finish in time";
        status = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    run.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(dir_.path() / "stdout");
    run.err = Slurp(dir_.path() / "stderr");
    return run;
  }

  ToolRun Call(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30000ms) {
    return Finish(Start(args), limit);
  }

 private:
  const TempDir& dir_;
};

class ToolTest : public ::testing::Test {
 protected:
  std::string Uri(const std::string& path) const {
    return Join({"vodu://127.0.0.1:", std::to_string(server_->Port()), "/", path});
  }
  void Serve(server::ServerOptions options) { server_ = StartServer(std::move(options)); }

  TempDir root_;
  TempDir work_;
  Tool tool_{work_};
  std::unique_ptr<server::Server> server_;
};

TEST_F(ToolTest, InfoPrintsTheTypeAndTheDetailText) {
  WriteFile(root_.path() / "a.ts", TsBytes(100, 40));
  Serve(TestOptions(root_.path()));
  const ToolRun run = tool_.Call({"info", Uri("a.ts")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("type: 2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("format=MPEG-TS size=18800 "), std::string::npos) << run.out;
}

TEST_F(ToolTest, InfoOnAnythingButAFileInsideTheDirectoryIsAnInvalidParameter) {
  TempDir outside;
  WriteFile(root_.path() / "a.ts", TsBytes(10, 41));
  WriteFile(outside.path() / "secret.bin", PatternBytes(10, 42));
  fs::create_symlink(outside.path() / "secret.bin", root_.path() / "link_out");
  Serve(TestOptions(root_.path()));
  const std::string cases[] = {
      "missing.ts",
      Join({"../", outside.path().filename().string(), "/secret.bin"}),
      Join({"/", (outside.path() / "secret.bin").string()}),  // the URI's path is then absolute
      "link_out",
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    const ToolRun run = tool_.Call({"info", Uri(path)});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("ERR_INVALID_PARAM"), std::string::npos) << run.err;
    // The library's GBK text, converted to UTF-8.
    EXPECT_NE(run.err.find("无效参数或文件不存在"), std::string::npos) << run.err;
  }
}

TEST_F(ToolTest, AThirdClientPastMaxClientsTwoIsToldTheServerIsFull) {
  WriteFile(root_.path() / "a.ts", TsBytes(10, 43));
  auto options = TestOptions(root_.path());
  options.max_clients = 2;
  Serve(options);
  RawClient first(server_->Port());
  RawClient second(server_->Port());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->ClientCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const ToolRun run = tool_.Call({"info", Uri("a.ts")});
  EXPECT_EQ(run.status, 8);
  EXPECT_NE(run.err.find("ERR_SERVER_FULL"), std::string::npos) << run.err;
}

TEST_F(ToolTest, FetchWritesTheFramesInOrderFromTheStartOrASeek) {
  const Bytes file = TsBytes(30000, 44);
  WriteFile(root_.path() / "v.ts", file);
  auto options = TestOptions(root_.path());
  options.frame_size = 18800;
  Serve(options);
  struct Case {
    std::vector<std::string> extra;
    std::size_t offset;
  };
  const Case cases[] = {{{}, 0}, {{"--seek", "150"}, 150 * 18800}};
  for (const auto& c : cases) {
    const fs::path out = work_.path() / "out.ts";
    std::vector<std::string> args = {"fetch", Uri("v.ts"), "-o", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = tool_.Call(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes got = ReadFile(out);
    ASSERT_EQ(got.size(), file.size() - c.offset);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), file.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    EXPECT_NE(run.err.find(Join({std::to_string(got.size()), " bytes"})), std::string::npos)
        << run.err;
  }
}

TEST_F(ToolTest, AServerStoppedMidFetchMakesFetchFailClearly) {
  // Sparse: large enough that the fetch is still running when the server stops.
  { std::ofstream sparse(root_.path() / "huge.bin", std::ios::binary); }
  fs::resize_file(root_.path() / "huge.bin", std::uintmax_t{8} << 30);
  Serve(TestOptions(root_.path()));
  const fs::path out = work_.path() / "out.bin";
  const pid_t pid = tool_.Start({"fetch", Uri("huge.bin"), "-o", out.string()});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline &&
         (fs::file_size(out, ec) < (1U << 20) || ec)) {
    std::this_thread::sleep_for(5ms);
  }
  server_->Stop();
  const ToolRun run = tool_.Finish(pid, 20000ms);
  EXPECT_EQ(run.status, 10) << run.err;
  EXPECT_NE(run.err.find("broke"), std::string::npos) << run.err;
}

// A running `halvic serve` over the test's directory, and the port it answers on.
struct Serving {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

class ToolServeTest : public ToolTest {
 protected:
  // Starts `halvic serve` on `bind` (and `args`) until a file-information request over
  // `address` is answered. A free port: bind one, note it, let it go. Another process may take
  // it before the tool does; the tool then ends at once, and is started again on another port.
  Serving StartServe(const std::string& bind, const std::string& address,
                     const std::vector<std::string>& args = {}) {
    Serving serving;
    bool answered = false;
    for (int start = 0; start < 3 && serving.pid < 0; ++start) {
      {
        auto probe_options = TestOptions(root_.path());
        probe_options.bind = address;
        auto probe = StartServer(probe_options);
        serving.port = probe->Port();
      }
      std::vector<std::string> all = {"serve",  root_.path().string(),       "--bind", bind,
                                      "--port", std::to_string(serving.port)};
      all.insert(all.end(), args.begin(), args.end());
      serving.pid = tool_.Start(all);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (serving.pid > 0 && !answered && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(serving.pid, &status, WNOHANG) == serving.pid) {
          serving.pid = -1;  // ended without serving
          break;
        }
        try {
          RawClient client(address, serving.port);
          client.Send(Request(1, "a.ts"));
          const auto reply = client.ReadMessage();
          answered = reply && reply->type == 1 &&
                     std::string(reply->data.begin(), reply->data.end()).find("frame_size=") !=
                         std::string::npos;
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(20ms);  // not listening yet
        }
      }
    }
    EXPECT_GT(serving.pid, 0) << "the tool ended without serving";
    EXPECT_TRUE(answered);
    return serving;
  }
};

TEST_F(ToolServeTest, ServeAnswersAndStopsCleanlyOnSigintAndSigterm) {
  WriteFile(root_.path() / "a.ts", TsBytes(10, 45));
  for (const auto& [signal_number, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    const Serving serving = StartServe(
        "127.0.0.1", "127.0.0.1", {"--max-clients", "3", "--frame-size", "1000", "--batch", "4"});
    ASSERT_GT(serving.pid, 0);
    {
      RawClient client(serving.port);
      client.Send(Request(1, "a.ts"));
      const auto reply = client.ReadMessage();
      ASSERT_TRUE(reply);
      EXPECT_NE(std::string(reply->data.begin(), reply->data.end()).find("frame_size=940"),
                std::string::npos);
    }
    RawClient held(serving.port);  // still connected when the signal comes
    kill(serving.pid, signal_number);
    // Generous: it stops in milliseconds, but a sanitizer build on a loaded machine once
    // took longer than 10 s to see the signal and wind down.
    const ToolRun run = tool_.Finish(serving.pid, 30000ms);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("connected"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(Join({"stopping on ", name})), std::string::npos) << run.err;
    EXPECT_TRUE(held.WaitForClose());
  }
}

TEST_F(ToolServeTest, ServeListensOnAnIpv6AddressOrAName) {
  WriteFile(root_.path() / "a.ts", TsBytes(10, 46));
  struct Case {
    std::string bind, address, named_as;
  };
  const Case cases[] = {
      {"::1", "::1", "[::1]:"},
      {"[::1]", "::1", "[::1]:"},
      // Every system names 127.0.0.1 localhost; some give ::1 as well, served on the same port.
      {"localhost", "127.0.0.1", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const Serving serving = StartServe(c.bind, c.address);
    ASSERT_GT(serving.pid, 0);
    kill(serving.pid, SIGTERM);
    const ToolRun run = tool_.Finish(serving.pid, 30000ms);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(Join({c.named_as, std::to_string(serving.port), "\n"})),
              std::string::npos)
        << run.err;
  }
}

TEST_F(ToolServeTest, ServeOnABindTextThatIsNoAddressFailsAtOnceNamingIt) {
  for (const std::string bind : {"no-such-host.invalid", "[::1", "127.0.0.1:9000"}) {
    SCOPED_TRACE(bind);
    const ToolRun run =
        tool_.Call({"serve", root_.path().string(), "--bind", bind, "--port", "0"}, 20000ms);
    EXPECT_EQ(run.status, 13) << run.err;
    EXPECT_NE(run.err.find(bind), std::string::npos) << run.err;
  }
}

TEST_F(ToolTest, DemoVerifiesItsSample) {
  const ToolRun run = tool_.Call({"demo", "--size-mib", "8"}, 60000ms);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("verified"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace halvic::apps_test
