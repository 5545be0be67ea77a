// What the gateway tests share: child processes (the built `halvic` tool, curl, ffmpeg) whose
// output goes to files, a gateway over an in-process reference server, and media made with
// Debian's ffmpeg at test time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/apps_support.h"
#include "server/server.h"

namespace halvic::gateway_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joined piece by piece: GCC 12 warns falsely (-Wrestrict) on some literal + string sums.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Slurp(const fs::path& file);

struct Finished {
  int status = -1;  // exit status; -1 when killed by a signal or at the time limit
  bool timed_out = false;
};

// A child process; standard output and error go to the given files. Killed when destroyed
// while still running.
class Child {
 public:
  // `environment` adds NAME=VALUE entries to (or replaces them in) this process's environment.
  Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
        const std::vector<std::string>& environment = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool Running();
  Finished Wait(std::chrono::milliseconds limit);
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (killed at the time limit); its standard output goes to `out`.
Finished RunToEnd(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                  std::chrono::milliseconds limit = 120s);

// Whether a program is there to run, by its full path.
bool Present(const char* program);

// The `halvic gateway` process over `upstream`, on a free loopback port.
class GatewayProcess {
 public:
  GatewayProcess(const fs::path& work, const std::string& upstream,
                 std::vector<std::string> extra = {});
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;
  // Stops it with SIGTERM; a gateway that does not exit 0 then (or a sanitizer's report at its
  // exit) fails the test.
  ~GatewayProcess();
  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::string Log() const { return Slurp(err_); }
  // The log once it holds `text` (a request is logged after its answer went out), or as it
  // stands after `limit`.
  std::string LogWith(const std::string& text, std::chrono::milliseconds limit = 10s) const;
  Child& child() { return *child_; }
  // Resident memory of the process in KiB, from /proc.
  std::uint64_t RssKib() const;

 private:
  fs::path err_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};

// A reference server over `root` and a gateway over it.
struct GatewayRig {
  explicit GatewayRig(server::ServerOptions options, std::vector<std::string> gateway_args = {});
  apps_test::TempDir work;
  std::unique_ptr<server::Server> server;
  std::unique_ptr<GatewayProcess> gateway;
};

struct CurlResult {
  Finished finished;
  std::string headers;  // the response head(s) curl saw
  apps_test::Bytes body;
};

// Debian's curl with `args` before the URL; the body and headers go to files in `work`.
CurlResult Curl(const fs::path& work, const std::string& url,
                const std::vector<std::string>& args = {}, std::chrono::milliseconds limit = 60s);

// The status code of the last response head; 0 when there is none.
int StatusOf(const std::string& headers);
// A header's value in the last response head (name matched without regard to case).
std::optional<std::string> HeaderOf(const std::string& headers, const std::string& name);

// An HTTP client on a plain loopback socket, for what curl would never send.
class HttpSocket {
 public:
  explicit HttpSocket(std::uint16_t port);
  HttpSocket(const HttpSocket&) = delete;
  HttpSocket& operator=(const HttpSocket&) = delete;
  ~HttpSocket();
  int fd() const { return fd_; }
  // False once the peer has closed or reset the connection, or takes nothing for 5 s.
  bool Send(std::string_view bytes);
  // One response: its head and, by its Content-Length, its body; empty when none came whole
  // within `limit` (`to_head`: the answer to a HEAD, no body). Bytes past it are kept for the
  // next call.
  std::string ReadResponse(std::chrono::milliseconds limit = 5s, bool to_head = false);
  // True when the peer ends the connection within `limit`; what it sends first is dropped.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  // Appends what arrives within the deadline; false when the connection ended or time ran out.
  bool Receive(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// The highest resident memory of a process while it lives, sampled every few milliseconds.
class RssWatch {
 public:
  explicit RssWatch(const GatewayProcess& process);
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;
  ~RssWatch();
  // The growth in KiB over the memory at the start.
  std::uint64_t GrowthKib();

 private:
  const GatewayProcess& process_;
  std::uint64_t start_ = 0;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Under a sanitizer the process's memory is mostly the sanitizer's own (shadow, quarantine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif
#else
inline constexpr bool kMeasuresMemory = true;
#endif

// `length` bytes of `bytes` from `first`.
apps_test::Bytes Slice(const apps_test::Bytes& bytes, std::size_t first, std::size_t length);

}  // namespace halvic::gateway_test
