/*
 * Starts programs as child processes, follows them through their output files and /proc, and talks
 * HTTP to the gateway through curl or a raw socket. RunToEnd and GatewayProcess are both built on
 * Child, and Curl goes through RunToEnd. GatewayRig starts the server before the gateway, whose
 * command line needs the server's port. GatewayProcess in turn holds its constructor until the log
 * names the bound port, so Url and HttpSocket work straight afterwards. StatusOf and HeaderOf read
 * the response heads of either client.
 */
#include "gateway/gateway_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves the declaration of environ to the program; Child copies its entries for the new
// process.
extern char** environ;

namespace halvic::gateway_test {

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text.append(part);
  return text;
}

// A file that cannot be opened reads as an empty string, so a caller can poll for a log that does
// not exist yet.
std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Child::Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
             const std::vector<std::string>& environment) {
  // posix_spawn wants mutable char pointers, hence the copies. The pointers lead into these
  // strings, so neither vector may change or go away before the spawn below.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> env;
  for (auto& variable : variables) env.push_back(variable.data());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    bool replaced = false;
    for (const auto& variable : variables) {
      // Compares whole names. For the inherited entry PATH=/bin the name has 4 characters: PATH=/x
      // has its '=' at index 4 and replaces it, PATHEXT=1 has an 'E' there and does not. The size
      // test comes first to keep that index in range.
      replaced = replaced || (variable.size() > name.size() && variable[name.size()] == '=' &&
                              variable.compare(0, name.size(), name) == 0);
    }
    if (!replaced) env.push_back(*entry);
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input meets end of file at once instead of waiting on the terminal of
  // the test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // No search through PATH happens here, so argv[0] has to be a path. The call returns its error
  // number instead of setting errno.
  const int rc = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(Join({"cannot start ", argv[0]}));
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

// More than a query: the call that finds the child ended also reaps it and keeps the raw wait
// status. From then on the pid may belong to another process, so status_ is looked at before any
// further waitpid.
bool Child::Running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

void Child::Signal(int signal) {
  // A child not yet reaped keeps its pid, so after this check the signal cannot reach a stranger
  // that was given the same number.
  if (Running()) ::kill(pid_, signal);
}

Finished Child::Wait(std::chrono::milliseconds limit) {
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The limit is looked at after Running, so a child that has already ended counts as finished
  // even with a limit of zero.
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      finished.timed_out = true;
      ::kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped; with status_ set, the destructor and later calls
      // leave the pid alone.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A child that exits by itself between the deadline check and the kill still counts as timed out
  // and keeps status -1.
  if (!finished.timed_out && WIFEXITED(*status_)) finished.status = WEXITSTATUS(*status_);
  return finished;
}

Finished RunToEnd(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                  std::chrono::milliseconds limit) {
  Child child(argv, out, err);
  return child.Wait(limit);
}

bool Present(const char* program) {
  return ::access(program, X_OK) == 0;
}

GatewayProcess::GatewayProcess(const fs::path& work, const std::string& upstream,
                               std::vector<std::string> extra)
    : err_(work / "gateway.log") {
  // Port 0 lets the kernel choose a free port, which is then learned from the log.
  std::vector<std::string> argv = {HALVIC_TOOL_PATH, "gateway", upstream, "--listen",
                                   "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(argv, work / "gateway.out", err_);
  // The first line names the port it bound.
  constexpr std::string_view kMark = "on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && child_->Running()) {
    const std::string log = Slurp(err_);
    const std::size_t at = log.find(kMark);
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoul(log.substr(at + kMark.size())));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The destructor of a half-built GatewayProcess does not run, but child_ is a finished member
  // and kills the process if it is still there.
  throw std::runtime_error(Join({"the gateway did not start: ", Slurp(err_)}));
}

GatewayProcess::~GatewayProcess() {
  // Does nothing to a gateway that has already ended; Wait then yields the status it ended with,
  // so a crash in the middle of a test is reported here as well.
  child_->Signal(SIGTERM);
  const Finished finished = child_->Wait(30s);
  if (finished.status != 0) {
    ADD_FAILURE() << "the gateway did not stop cleanly (status " << finished.status
                  << (finished.timed_out ? ", timed out" : "") << "): " << Log();
  }
}

std::string GatewayProcess::LogWith(const std::string& text,
                                    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string log = Log();
  while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    log = Log();
  }
  return log;
}

std::string GatewayProcess::Url(const std::string& path) const {
  // The path goes in as given: no leading slash, and no escaping is done.
  return Join({"http://127.0.0.1:", std::to_string(port_), "/", path});
}

std::uint64_t GatewayProcess::RssKib() const {
  std::ifstream status(Join({"/proc/", std::to_string(child_->pid()), "/status"}));
  std::string line;
  while (std::getline(status, line)) {
    // From "VmRSS:   5120 kB" stoull skips the blanks and stops at the unit, giving 5120. A
    // process that is gone has no such line and yields 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

GatewayRig::GatewayRig(server::ServerOptions options, std::vector<std::string> gateway_args) {
  // Members are destroyed in reverse order: the gateway stops while its server is still up, and
  // the work directory with the gateway's log goes last.
  server = apps_test::StartServer(std::move(options));
  gateway = std::make_unique<GatewayProcess>(
      work.path(), Join({"vodu://127.0.0.1:", std::to_string(server->Port())}),
      std::move(gateway_args));
}

CurlResult Curl(const fs::path& work, const std::string& url, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) {
  // Gives every call its own file names, also when several threads share one work directory.
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(counter.fetch_add(1));
  const fs::path body = work / Join({"curl-", id, ".body"});
  const fs::path head = work / Join({"curl-", id, ".head"});
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-o",
                                   body.string(),   "-D",  head.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  CurlResult result;
  result.finished =
      RunToEnd(argv, work / Join({"curl-", id, ".out"}), work / Join({"curl-", id, ".err"}), limit);
  result.headers = Slurp(head);
  result.body = apps_test::ReadFile(body);
  // Bodies can be large, so they are deleted once read. The error code keeps a missing file from
  // throwing, as when curl got no answer.
  std::error_code ignored;
  fs::remove(body, ignored);
  return result;
}

namespace {

// The last response head: curl writes every one it saw (a 100 Continue, say) one after another.
std::string LastHead(const std::string& headers) {
  const std::size_t at = headers.rfind("HTTP/");
  return at == std::string::npos ? std::string() : headers.substr(at);
}

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

int StatusOf(const std::string& headers) {
  const std::string head = LastHead(headers);
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) return 0;
  // In "HTTP/1.1 206 Partial Content" the first space is at index 8; atoi starts at 9 and stops at
  // the next space, giving 206.
  return std::atoi(head.c_str() + space + 1);
}

std::optional<std::string> HeaderOf(const std::string& headers, const std::string& name) {
  std::istringstream lines(LastHead(headers));
  std::string line;
  // With the colon included, a search for "Content" does not match "Content-Length:".
  const std::string wanted = Lowered(name) + ":";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Lowered(line.substr(0, wanted.size())) != wanted) continue;
    std::string value = line.substr(wanted.size());
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

HttpSocket::HttpSocket(std::uint16_t port) {
  // Without close-on-exec a child started later would hold a copy of the descriptor, and closing
  // it here would not end the connection.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when the constructor throws, so the failure path closes the
  // descriptor itself.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to the gateway");
  }
  const timeval send_limit{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

HttpSocket::~HttpSocket() {
  ::close(fd_);
}

bool HttpSocket::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpSocket::Receive(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Also keeps a negative time-out from poll, which would wait without limit.
  if (left.count() <= 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string HttpSocket::ReadResponse(std::chrono::milliseconds limit, bool to_head) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An earlier call may already have taken in this response, so pending_ is searched before the
  // socket is read.
  std::size_t end = pending_.find("\r\n\r\n");
  while (end == std::string::npos) {
    if (!Receive(deadline)) return {};
    end = pending_.find("\r\n\r\n");
  }
  const std::string head = pending_.substr(0, end + 4);
  const auto length = HeaderOf(head, "Content-Length");
  // A HEAD answer's length is the one a GET would get, with no body behind it.
  const std::size_t body = length && !to_head ? std::stoul(*length) : 0;
  // With a 90-byte head and a Content-Length of 10 this waits for 100 bytes; if 150 have come, the
  // last 50 stay in pending_.
  while (pending_.size() < end + 4 + body) {
    if (!Receive(deadline)) return {};
  }
  std::string response = pending_.substr(0, end + 4 + body);
  pending_.erase(0, end + 4 + body);
  return response;
}

bool HttpSocket::ClosedWithin(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // An orderly end (0) and a reset (-1) both count as closed.
    if (n <= 0) return true;
  }
}

RssWatch::RssWatch(const GatewayProcess& process)
    : process_(process), start_(process.RssKib()), peak_(start_) {
  // Started last, when the members the thread reads are set up. The watch holds a reference, so
  // the GatewayProcess must outlive it.
  thread_ = std::thread([this] {
    while (!done_.load()) {
      const std::uint64_t now = process_.RssKib();
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(5ms);
    }
  });
}

RssWatch::~RssWatch() {
  // Must come before the join, which would otherwise wait for a loop that does not end.
  done_.store(true);
  thread_.join();
}

std::uint64_t RssWatch::GrowthKib() {
  // One more sample, so growth since the thread last looked is counted too.
  const std::uint64_t now = process_.RssKib();
  if (now > peak_.load()) peak_.store(now);
  return peak_.load() - start_;
}

apps_test::Bytes Slice(const apps_test::Bytes& bytes, std::size_t first, std::size_t length) {
  if (first >= bytes.size()) return {};
  // Cuts at the end: 20 bytes from offset 90 of 100 give the last 10.
  const std::size_t end = std::min(bytes.size(), first + length);
  return apps_test::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace halvic::gateway_test
