// The built `halvic` tool, run as a process against a server in this test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps_support.h"

// Runs the `halvic` program as a child process and checks what a caller sees: exit status,
// standard output, standard error and the files it leaves. A fixture owns the served directory,
// the in-process server and a runner; a test writes its sample files, starts the server, then
// builds URIs from the server's port. The runner splits starting from waiting, so a test can
// signal the tool or stop the server while the tool runs. A second fixture turns the roles round:
// there the tool is the server, and raw protocol clients or a second runner talk to it.
extern char** environ;

namespace halvic::apps_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Joined piece by piece: GCC 12 warns falsely (-Wrestrict) on some literal + string sums.
std::string Join(std::initializer_list<std::string_view> parts) {
  // The parts are views, so they must outlive the call. Temporaries such as std::to_string(port)
  // written inside the braces do, as they live until the end of the full expression.
  std::string text;
  for (const auto part : parts) text.append(part);
  return text;
}

// As built by default, this is also the result for a tool that could not be started: status -1 and
// no output.
struct ToolRun {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Binary mode keeps each byte, which the comparison of a film streamed to standard output relies
// on. A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Start, then Finish with the pid it returned; Call does both. Each Start truncates the same two
// files, "stdout" and "stderr", in the directory, so two tools running at once need two Tool
// objects over different directories.
class Tool {
 public:
  explicit Tool(const TempDir& dir) : dir_(dir) {}

  // Starts the tool; its output goes to files in the test's directory.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {HALVIC_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers ended by a null. They point into the strings of
    // `all`, so `all` must not grow or be destroyed before the spawn below.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the file as descriptor 1 in the child. POSIX has this call copy the path, so the
    // temporary path object may go at the end of the statement.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_.path() / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // argv[0] is taken as a path, with no search of PATH, and the child gets this process's
    // environment. The result is an error number, 0 for success; errno is not used.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
  }

  // Waits at most `limit`; a tool that is still running then is killed and reported as -1.
  ToolRun Finish(pid_t pid, std::chrono::milliseconds limit = 30000ms) {
    ToolRun run;
    // Start gave -1 and has already recorded the failure. Without this return, waitpid(-1) would
    // wait for any child of the test process.
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline between
      // polls. A match also reaps the child; after that the pid must not be waited for or
      // signalled again.
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends soon. It reaps the child, which
        // would otherwise stay as a zombie.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not finish in time";
        status = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Only a normal exit yields a status from 0 to 255. A tool ended by a signal fails WIFEXITED
    // and gives -1, as does the timeout, which set `status` to -1 above.
    run.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has ended, so both files hold everything it wrote.
    run.out = Slurp(dir_.path() / "stdout");
    run.err = Slurp(dir_.path() / "stderr");
    return run;
  }

  ToolRun Call(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30000ms) {
    return Finish(Start(args), limit);
  }

 private:
  // Held by reference: the directory must outlive this object.
  const TempDir& dir_;
};

// A port on 127.0.0.1 that takes connections (into its backlog) and never answers.
class SilentListener {
 public:
  SilentListener() {
    // SOCK_CLOEXEC keeps the descriptor out of the spawned tools. An inherited copy would keep the
    // port open after the destructor closes this one.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind takes a free one. getsockname then writes the chosen port
    // back into `address`, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  // Not copyable, as a copy would close the same descriptor a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// directory_iterator gives entries in no fixed order; sorting lets a test compare the result with
// a literal list.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ToolTest : public ::testing::Test {
 protected:
  std::string Uri(const std::string& path) const {
    return Join({"vodu://127.0.0.1:", std::to_string(server_->Port()), "/", path});
  }
  std::string Authority() const { return Join({"127.0.0.1:", std::to_string(server_->Port())}); }
  void Serve(server::ServerOptions options) { server_ = StartServer(std::move(options)); }

  // The order of these members matters. `work_` is built before `tool_`, which keeps a reference
  // to it, and `server_` is destroyed first, while the directory it serves still exists.
  TempDir root_;
  TempDir work_;
  Tool tool_{work_};
  std::unique_ptr<server::Server> server_;
};

TEST_F(ToolTest, InfoPrintsTheDetailTextAsOneLine) {
  WriteFile(root_.path() / "a.ts", TsBytes(100, 40));
  Serve(TestOptions(root_.path()));
  const ToolRun run = tool_.Call({"info", Uri("a.ts")});
  EXPECT_EQ(run.status, 0) << run.err;
  // 100 packets of 188 bytes make 18800. The frame size 65424 is 348 whole packets, so the file
  // fits in one frame.
  EXPECT_EQ(run.out, "format=MPEG-TS size=18800 frames=1 frame_size=65424 path=a.ts\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ToolTest, InfoOnAnythingButAFileInsideTheDirectoryIsAnInvalidParameter) {
  TempDir outside;
  WriteFile(root_.path() / "a.ts", TsBytes(10, 41));
  WriteFile(outside.path() / "secret.bin", PatternBytes(10, 42));
  fs::create_symlink(outside.path() / "secret.bin", root_.path() / "link_out");
  Serve(TestOptions(root_.path()));
  // In turn: a name that does not exist, a climb out with "..", an absolute path, and a symlink
  // inside the directory whose target is outside. All must get the same answer, so the reply does
  // not tell whether the outside file exists.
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

// What a person sees when something goes wrong: one line in English naming what failed, the
// result code's name and the library's own text; the exit status --help gives; no file left
// behind by a failed fetch.
TEST_F(ToolTest, SaysWhatWentWrongInWordsAndExitsAsTheHelpSays) {
  const Bytes film = TsBytes(2000, 46);
  WriteFile(root_.path() / "a.ts", film);
  Serve(TestOptions(root_.path()));
  TempDir out;  // the outputs' folder: nothing may be left in it but what a case puts there
  const std::string kept = (out.path() / "kept.ts").string();
  WriteFile(kept, PatternBytes(1000, 47));
  const std::string replaced = (out.path() / "replaced.ts").string();
  WriteFile(replaced, PatternBytes(1000, 48));
  // The listener is destroyed as the lambda returns, after its port has been copied into the
  // string. Nothing listens there any more, so a connection is refused.
  const std::string closed_port = [] {
    SilentListener gone;
    return std::to_string(gone.port());
  }();
  // Lives until the end of the test: the kernel completes connections into the backlog, so the
  // tool connects and then waits for a reply that does not come.
  SilentListener silent;
  const std::string silent_server = Join({"127.0.0.1:", std::to_string(silent.port())});
  const std::string no_file = "(ERR_INVALID_PARAM: 无效参数或文件不存在)\n";
  const std::string bad_uri = "(ERR_INVALID_URI: 无效URI)\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error; "" for a success with -q
    // Set where only the start of the message is fixed here; the rest of the line is then free,
    // but it must still be a single line.
    bool err_is_prefix = false;
  };
  const Case cases[] = {
      {{"info", Uri("nope.ts")},
       2,
       Join({"halvic: nope.ts: no such file on the server ", no_file})},
      {{"fetch", Uri("films/nope.ts"), "-o", (out.path() / "nope.ts").string()},
       2,
       Join({"halvic: films/nope.ts: no such file on the server ", no_file})},
      // A failed fetch leaves an older file of that name as it was.
      {{"fetch", Uri("nope.ts"), "-o", kept},
       2,
       Join({"halvic: nope.ts: no such file on the server ", no_file})},
      {{"info", "vodu://127.0.0.1:65536/a.ts"},
       3,
       Join({"halvic: vodu://127.0.0.1:65536/a.ts: the port must be a number from 1 to 65535 ",
             bad_uri})},
      {{"fetch", "vodu://127.0.0.1:x9/a.ts", "-o", (out.path() / "x.ts").string()},
       3,
       Join({"halvic: vodu://127.0.0.1:x9/a.ts: the port must be a number from 1 to 65535 ",
             bad_uri})},
      {{"info", "vodu://[::1]:70000/a.ts"},
       3,
       Join({"halvic: vodu://[::1]:70000/a.ts: the port must be a number from 1 to 65535 ",
             bad_uri})},
      {{"info", Join({"vodu://", Authority(), "/"})},
       3,
       Join({"halvic: vodu://", Authority(),
             "/: no file named after the server (vodu://HOST[:PORT]/PATH) ", bad_uri})},
      {{"info", Join({"http://", Authority(), "/a.ts"})},
       3,
       Join({"halvic: http://", Authority(), "/a.ts: the scheme must be vodu:// or vodm:// ",
             bad_uri})},
      {{"info", Join({"vodu://127.0.0.1:", closed_port, "/a.ts"})},
       4,
       Join({"halvic: 127.0.0.1:", closed_port,
             ": cannot connect to the server, or the connection broke (ERR_CONNECT: "
             "无法连接点播服务器)\n"})},
      {{"info", Join({"vodu://", silent_server, "/a.ts"})},
       1,
       Join({"halvic: ", silent_server, ": the server did not answer in time (ERR_TIMEOUT: "}),
       true},
      {{"fetch", Uri("a.ts"), "-o", "/dev/full", "-q"},
       11,
       "halvic: /dev/full: cannot write: No space left on device\n"},
      {{"fetch", Uri("a.ts"), "-o", out.path().string(), "-q"},
       11,
       Join({"halvic: ", out.path().string(), ": cannot write: Is a directory\n"})},
      {{"fetch", Uri("a.ts"), "-o", (out.path() / "no" / "a.ts").string(), "-q"},
       11,
       Join({"halvic: ", (out.path() / "no" / "a.ts").string(),
             ": cannot write: No such file or directory\n"})},
      {{"frob", Uri("a.ts")},
       13,
       "halvic: frob: unknown subcommand (one of info, fetch, serve, gateway, demo; see halvic "
       "--help)\n"},
      {{"fetch", Uri("a.ts"), "-o", replaced, "-q"}, 0, ""},
      {{"fetch", Join({"vodm://", Authority(), "/a.ts"}), "-o", replaced, "-q"}, 0, ""},
      {{"fetch", Uri("a.ts"), "-o", "-", "-q"}, 0, ""},
  };
  // Collects the statuses the tool really gave, to be looked up in the help text at the end.
  std::set<int> statuses;
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const ToolRun run = tool_.Call(c.args);
    statuses.insert(run.status);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err_is_prefix) {
      EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    // Index 3 is the value after "-o" in the fetch cases. The info cases have only two arguments,
    // so the test for "fetch" must come first.
    if (c.args[0] == "fetch" && c.args[3] == "-") {
      EXPECT_TRUE(run.out == std::string(film.begin(), film.end()));  // streamed, byte-exact
    }
    // Checked after each case, so a leftover, such as a partly written file, is pinned to the call
    // that made it.
    EXPECT_EQ(Entries(out.path()), (std::vector<std::string>{"kept.ts", "replaced.ts"}));
  }
  // `kept` was the target of a fetch that failed and must hold its old bytes; `replaced` was the
  // target of two that succeeded and must hold the film instead of its first 1000 bytes.
  EXPECT_TRUE(ReadFile(kept) == PatternBytes(1000, 47));
  EXPECT_TRUE(ReadFile(replaced) == film);

  // Every status seen above is one the help explains.
  const ToolRun help = tool_.Call({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const int status : statuses) {
    char row[16];
    // Builds the start of a table row in the help: a new line, two spaces, the status
    // right-aligned in two columns, two spaces. Status 3 gives "\n   3  " and 11 gives "\n  11  ",
    // so a number elsewhere in the text does not match.
    std::snprintf(row, sizeof row, "\n  %2d  ", status);
    EXPECT_NE(help.out.find(row), std::string::npos) << status << " in\n" << help.out;
  }
  EXPECT_NE(help.out.find("   3  ERR_INVALID_URI"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("port outside 1 to 65535"), std::string::npos) << help.out;
}

TEST_F(ToolTest, AThirdClientPastMaxClientsTwoIsToldTheServerIsFull) {
  WriteFile(root_.path() / "a.ts", TsBytes(10, 43));
  auto options = TestOptions(root_.path());
  options.max_clients = 2;
  Serve(options);
  // Both clients stay in scope until the tool has run, so they hold the two places.
  RawClient first(server_->Port());
  RawClient second(server_->Port());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A client's constructor may return before the server has counted it. Without this wait the tool
  // could take a free place and succeed.
  while (server_->ClientCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const ToolRun run = tool_.Call({"info", Uri("a.ts")});
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.err, Join({"halvic: ", Authority(),
                           ": the server is full (ERR_SERVER_FULL: 服务器容量已满)\n"}));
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
  // The seek counts frames, not bytes. The file is 30000 * 188 = 5,640,000 bytes, or 300 frames of
  // 18800; frame 150 starts at byte 2,820,000, so the second fetch must bring exactly the second
  // half.
  const Case cases[] = {{{}, 0}, {{"--seek", "150"}, 150 * 18800}};
  for (const auto& c : cases) {
    const fs::path out = work_.path() / "out.ts";
    std::vector<std::string> args = {"fetch", Uri("v.ts"), "-o", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = tool_.Call(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes got = ReadFile(out);
    // Must stop the test on a mismatch: the comparison below walks the whole of `got`, and a
    // longer one would read past the end of `file`.
    ASSERT_EQ(got.size(), file.size() - c.offset);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), file.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    EXPECT_NE(run.err.find(Join({std::to_string(got.size()), " bytes"})), std::string::npos)
        << run.err;
  }
}

// The size of the one file in `dir` (the fetch's file under its temporary name), 0 when none.
std::uintmax_t GrowingFileSize(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto size = fs::file_size(entry.path(), ec);
    if (!ec) return size;
  }
  return 0;
}

// A fetch that does not arrive whole, because the server stopped or the tool was told to stop,
// leaves no file behind.
TEST_F(ToolTest, AFetchCutShortFailsClearlyAndLeavesNoFile) {
  // Sparse: large enough that the fetch is still running when it is cut short.
  { std::ofstream sparse(root_.path() / "huge.bin", std::ios::binary); }
  // Gives the file its length without writing data. The wide operand is needed, as 8 << 30 is
  // 8,589,934,592 and does not fit in a 32-bit int.
  fs::resize_file(root_.path() / "huge.bin", std::uintmax_t{8} << 30);
  Serve(TestOptions(root_.path()));
  // 0 has to come last: the three rounds share one server, and it is not started again after Stop.
  for (const int signal_number : {SIGINT, SIGTERM, 0}) {  // 0: the server stops
    SCOPED_TRACE(signal_number);
    TempDir out;
    const pid_t pid =
        tool_.Start({"fetch", Uri("huge.bin"), "-o", (out.path() / "h.bin").string()});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits until at least 1 MiB has arrived, so the cut falls in the middle of the transfer. Cut
    // earlier, the fetch might have no file yet and the check for leftovers would prove nothing.
    while (std::chrono::steady_clock::now() < deadline &&
           GrowingFileSize(out.path()) < (1U << 20)) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(GrowingFileSize(out.path()), 1U << 20) << "the fetch wrote nothing";
    if (signal_number == 0) {
      server_->Stop();
    } else {
      kill(pid, signal_number);
    }
    const ToolRun run = tool_.Finish(pid, 20000ms);
    if (signal_number == 0) {
      // The result code has the same name as for a server that cannot be reached, but that case
      // exits with 4; a transfer that had begun exits with 10.
      EXPECT_EQ(run.status, 10) << run.err;
      EXPECT_NE(run.err.find("broke"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("(ERR_CONNECT: "), std::string::npos) << run.err;
    }
    EXPECT_TRUE(Entries(out.path()).empty());
  }
}

// A running `halvic serve` over the test's directory, and the port it answers on.
struct Serving {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Here the tool is the server, so `server_` stays empty and Uri and Authority, which read its
// port, cannot be used.
class ToolServeTest : public ToolTest {
 protected:
  // Starts `halvic serve` on `bind` (and `args`) until a file-information request over
  // `address` is answered. A free port: bind one, note it, let it go. Another process may take
  // it before the tool does; the tool then ends at once, and is started again on another port.
  Serving StartServe(const std::string& bind, const std::string& address,
                     const std::vector<std::string>& args = {}) {
    Serving serving;
    bool answered = false;
    // Another round is made only when no tool is running. One that runs but does not answer within
    // 10 s ends the loop too, and its pid is still returned with the failure recorded.
    for (int start = 0; start < 3 && serving.pid < 0; ++start) {
      {
        auto probe_options = TestOptions(root_.path());
        probe_options.bind = address;
        // The probe lives only in this block. Its destructor must release the port before the tool
        // is started on it.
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
        // This wait reaps a tool that ended early, so its pid is dropped at once; a later Finish
        // or kill on it could reach an unrelated process.
        if (waitpid(serving.pid, &status, WNOHANG) == serving.pid) {
          serving.pid = -1;  // ended without serving
          break;
        }
        try {
          RawClient client(address, serving.port);
          client.Send(Request(1, "a.ts"));
          const auto reply = client.ReadMessage();
          // The text is checked as well as the type, so that the answer must be file information
          // and not just any message. `reply` is tested first because it may be empty.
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
    // --frame-size 1000 is no multiple of the 188-byte packet. The reply checked below shows 940,
    // which is 5 * 188, the largest whole number of packets within 1000.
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
    // Shows that an idle connection does not hold up the shutdown: the tool must still exit with
    // 0, and the client must see its connection closed.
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
    // `bind` goes to --bind and `address` is the numeric form used for the port probe and the raw
    // client. `named_as` is what standard error must show right before the port, and `uri_host` is
    // the host in the client's URI.
    std::string bind, address, named_as, uri_host;
  };
  const Case cases[] = {
      {"::1", "::1", "[::1]:", "[::1]"},
      {"[::1]", "::1", "[::1]:", "[::1]"},
      // Every system names 127.0.0.1 localhost; some give ::1 as well, served on the same port.
      {"localhost", "127.0.0.1", "127.0.0.1:", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const Serving serving = StartServe(c.bind, c.address);
    ASSERT_GT(serving.pid, 0);
    // The library reaches it by the same host (the client's output in files of its own).
    TempDir client_dir;
    // `tool_` is running the server and owns the output files in `work_`; a second start there
    // would truncate them, and the server's messages are checked below.
    Tool client(client_dir);
    const ToolRun info = client.Call(
        {"info", Join({"vodu://", c.uri_host, ":", std::to_string(serving.port), "/a.ts"})});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("frame_size="), std::string::npos) << info.out;
    kill(serving.pid, SIGTERM);
    const ToolRun run = tool_.Finish(serving.pid, 30000ms);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(Join({c.named_as, std::to_string(serving.port), "\n"})),
              std::string::npos)
        << run.err;
  }
}

TEST_F(ToolServeTest, ServeOnABindTextThatIsNoAddressFailsAtOnceNamingIt) {
  // A host name that cannot resolve, as .invalid is a reserved domain, a bracket that is not
  // closed, and an address with a port attached.
  for (const std::string bind : {"no-such-host.invalid", "[::1", "127.0.0.1:9000"}) {
    SCOPED_TRACE(bind);
    const ToolRun run =
        tool_.Call({"serve", root_.path().string(), "--bind", bind, "--port", "0"}, 20000ms);
    EXPECT_EQ(run.status, 13) << run.err;
    EXPECT_NE(run.err.find(bind), std::string::npos) << run.err;
  }
}

TEST_F(ToolTest, GatewayOptionsOutOfRangeAreRefusedBeforeServing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--write-timeout", "0"},
      {"--write-timeout", "86401"},
      {"--max-clients", "0"},
  };
  for (const auto& option : cases) {
    SCOPED_TRACE(option[0] + " " + option[1]);
    std::vector<std::string> args = {"gateway", "vodu://127.0.0.1:9", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), option.begin(), option.end());
    // A tool still running after 20 s would be killed and give -1, so status 13 also shows that it
    // ended by itself.
    const ToolRun run = tool_.Call(args, 20000ms);
    EXPECT_EQ(run.status, 13) << run.err;
    // The message must name both the option and the refused value, for example "--write-timeout:
    // Value 86401 not in range".
    EXPECT_NE(run.err.find(option[0] + ": Value " + option[1] + " not in range"), std::string::npos)
        << run.err;
  }
}

TEST_F(ToolTest, DemoVerifiesItsSample) {
  // Allowed 60 s, twice the usual limit. No server is started here; the tool gets only the
  // sample's size.
  const ToolRun run = tool_.Call({"demo", "--size-mib", "8"}, 60000ms);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("verified"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace halvic::apps_test
