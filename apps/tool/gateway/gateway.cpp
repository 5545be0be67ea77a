#include "tool/gateway/gateway.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "halvic.h"
#include "tool/gateway/byte_range.h"
#include "tool/gateway/request_path.h"
#include "tool/gateway/site/site_routes.h"
#include "tool/gateway/stream_facts.h"
#include "tool/gateway/upstream_stream.h"

namespace halvic::gateway {

namespace {

constexpr int kExitUsage = 13;
constexpr std::string_view kWatchPrefix = "/watch/";
// Threads beyond --max-clients, so requests over the limit are answered 503 at once instead of
// waiting for a thread.
constexpr std::size_t kSpareThreads = 8;
constexpr std::size_t kKeepAliveRequests = 100;
constexpr std::size_t kQueryTries = 3;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
// Routes match the decoded path whole; `.` would not match a line break.
constexpr const char* kAnyPath = R"([\s\S]*)";

// Joined piece by piece: GCC 12 warns falsely (-Wrestrict) on some literal + string sums.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const auto part : parts) text.append(part);
  return text;
}

struct Listen {
  std::string host;
  int port = 0;
};

std::optional<Listen> ParseListen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Listen listen;
  listen.host = text.substr(0, colon);
  if (listen.host.size() > 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), listen.port);
  if (error != std::errc{} || end != port.data() + port.size() || listen.port < 0 ||
      listen.port > 65535) {
    return std::nullopt;
  }
  return listen;
}

// What the request log line needs that httplib's response does not carry. Every request runs
// whole on one worker thread, the log call included, so the record is the thread's own.
struct RequestRecord {
  std::chrono::steady_clock::time_point start{};
  std::uint64_t bytes = 0;
  std::string note;
};
thread_local RequestRecord current_request;

// A place among the requests served at once; given back when the last holder lets go.
class ClientSlots {
 public:
  explicit ClientSlots(std::size_t max) : max_(max) {}
  std::shared_ptr<void> Take() {
    std::size_t used = used_.load();
    do {
      if (used >= max_) return nullptr;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return {this, [](ClientSlots* slots) { slots->used_.fetch_sub(1); }};
  }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

void SetText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The library's result for a failed query, as an HTTP answer.
void AnswerFailure(httplib::Response& res, int code) {
  switch (code) {
    case ERR_INVALID_PARAM:
      SetText(res, 404, "no such file");
      return;
    case ERR_SERVER_FULL:
      res.set_header("Retry-After", "2");
      SetText(res, 503, "the stream server is full");
      return;
    case ERR_TIMEOUT:
      SetText(res, 504, "the stream server did not answer in time");
      return;
    case ERR_INVALID_URI:
      SetText(res, 414, "the path is too long for the stream server");
      return;
    default:
      SetText(res, 502,
              Join({"the stream server cannot be reached (result ", std::to_string(code), ")"}));
  }
}

std::string WatchPage(const std::string& path) {
  const std::string name = HtmlEscaped(path);
  const std::string source = HtmlEscaped(Join({"/", UrlEncodedPath(path)}));
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         name +
         "</title>\n<style>body{margin:0;background:#111;color:#ddd;font-family:sans-serif}"
         "video{display:block;width:100%;max-height:90vh;background:#000}"
         "p{margin:.5em 1em}</style>\n</head>\n<body>\n<video id=\"player\" controls "
         "preload=\"metadata\" src=\"" +
         source + "\"></video>\n<p>" + name + " &middot; <a href=\"" + source +
         "\" style=\"color:#8cf\">direct link</a></p>\n</body>\n</html>\n";
}

class Gateway {
 public:
  Gateway(const GatewayOptions& options, std::string base)
      : options_(options),
        base_(std::move(base)),
        slots_(options.max_clients),
        site_({base_, options.index_file,
               static_cast<std::int32_t>(options.stall_timeout.count())}) {}

  void Install(httplib::Server& server) {
    const std::size_t threads = options_.max_clients + kSpareThreads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(kMaxBody);
    server.set_tcp_nodelay(true);
    server.set_write_timeout(static_cast<time_t>(options_.write_timeout.count()), 0);
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      current_request = RequestRecord{std::chrono::steady_clock::now(), 0, {}};
      // Ranges are decided in Stream, against the stream's size: httplib's own handling, which
      // would also cut error texts, is left nothing to act on.
      const_cast<httplib::Request&>(req).ranges.clear();
      // httplib bounds each header line (8 KiB) but not their number, and has read them all by
      // now: a head past the limit is at least refused, and the connection closed.
      std::size_t head = 0;
      for (const auto& [name, value] : req.headers) head += name.size() + value.size() + 4;
      if (head > kMaxHead) {
        res.set_header("Connection", "close");
        SetText(res, 431, "the request's header fields are too large");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Refused whatever the method, before any route: such a path never goes upstream.
      if (!UpstreamPath(req.path)) {
        SetText(res, 400, "paths with control characters or .. components are refused");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(kAnyPath, [this](const httplib::Request& req, httplib::Response& res) {
      const std::string_view path = req.path;
      if (site::SiteRoutes::Handles(path)) {
        Site(req, res);
      } else if (path.substr(0, kWatchPrefix.size()) == kWatchPrefix) {
        Watch(path.substr(kWatchPrefix.size() - 1), res);
      } else {
        Stream(req, res);
      }
    });
    const auto refuse = [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "GET, HEAD");
      SetText(res, 405, "only GET and HEAD");
    };
    server.Post(kAnyPath, refuse);
    server.Put(kAnyPath, refuse);
    server.Patch(kAnyPath, refuse);
    server.Delete(kAnyPath, refuse);
    server.Options(kAnyPath, refuse);
    if (options_.log != nullptr) {
      server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        LogRequest(req, res);
      });
    }
  }

  // Ends the responses in progress at their next write, so the server's threads can be joined.
  void Stop() { stopping_.store(true); }

  void Log(const std::string& line) {
    if (options_.log == nullptr) return;
    std::lock_guard lock(log_mutex_);
    *options_.log << "halvic gateway: " << line << '\n' << std::flush;
  }

 private:
  void Watch(std::string_view http_path, httplib::Response& res) {
    const auto path = UpstreamPath(http_path);
    if (!path || path->empty()) {
      SetText(res, 400, "a path to watch, without control characters or .. components");
      return;
    }
    res.set_content(WatchPage(*path), "text/html; charset=utf-8");
  }

  // Pages and HLS: answered whole by the site, on this worker thread.
  void Site(const httplib::Request& req, httplib::Response& res) {
    std::string query;
    for (const auto& [name, value] : req.params) {
      if (!query.empty()) query += '&';
      query += name;
      query += '=';
      query += UrlEncodedPath(value);
    }
    auto slot = slots_.Take();
    if (!slot) {
      res.set_header("Retry-After", "1");
      SetText(res, 503, "the gateway is serving as many requests as it may");
      return;
    }
    site::SiteResponse answer = site_.Handle(req.method, req.path, query);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    current_request.bytes = answer.body.size();
    res.set_content(std::move(answer.body), answer.content_type);
  }

  void Stream(const httplib::Request& req, httplib::Response& res) {
    const auto path = UpstreamPath(req.path);
    if (!path) {
      SetText(res, 400, "paths with control characters or .. components are refused");
      return;
    }
    if (path->empty()) {
      SetText(res, 404, "no such file: the path names none");
      return;
    }
    auto slot = slots_.Take();
    if (!slot) {
      res.set_header("Retry-After", "1");
      SetText(res, 503, "the gateway is serving as many requests as it may");
      return;
    }
    auto upstream =
        std::make_shared<UpstreamStream>(Join({base_, "/", *path}), options_.stall_timeout);
    std::string detail;
    // A query that found the server slow is tried again, each time on a fresh client, before
    // the answer is a 504.
    int code = upstream->Query(&detail);
    for (std::size_t tries = 1; code == ERR_TIMEOUT && tries < kQueryTries; ++tries) {
      code = upstream->Query(&detail);
    }
    if (code != ERR_OK) {
      AnswerFailure(res, code);
      return;
    }
    const StreamFacts facts = ReadStreamFacts(detail, *path);
    RangeChoice range;
    if (facts.SeeksByBytes()) {
      res.set_header("Accept-Ranges", "bytes");
      // Without validators to compare, an If-Range never matches: the whole body then.
      if (req.has_header("Range") && !req.has_header("If-Range")) {
        range = ChooseRange(req.get_header_value("Range"), *facts.size);
      }
    }
    const std::string size_text = facts.size ? std::to_string(*facts.size) : "*";
    if (range.kind == RangeChoice::Kind::kUnsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", Join({"bytes */", size_text}));
      current_request.note = Join({"unsatisfiable ", Printable(req.get_header_value("Range"))});
      return;
    }
    const std::uint64_t frame_size = facts.frame_size.value_or(0);
    std::uint64_t first = 0;
    std::optional<std::uint64_t> count = facts.size;
    res.status = 200;
    if (range.kind == RangeChoice::Kind::kPart) {
      res.status = 206;
      first = range.first;
      count = range.length();
      const std::string span = Join({std::to_string(range.first), "-", std::to_string(range.last)});
      res.set_header("Content-Range", Join({"bytes ", span, "/", size_text}));
      current_request.note = Join({"range ", span});
    }
    if (count && *count == 0) {
      res.set_content("", facts.content_type);
      return;
    }
    // httplib calls the provider again while bytes are missing; one call writes all of them or
    // fails, which ends the connection and leaves the client a short body.
    auto run = [this, upstream, slot, first, frame_size](std::optional<std::uint64_t> length,
                                                         httplib::DataSink& sink) {
      const Writer writer = [this, &sink](const char* data, std::size_t n) {
        return !stopping_.load() && sink.write(data, n);
      };
      const StreamOutcome outcome = upstream->Stream(first, length, frame_size, writer);
      current_request.bytes += outcome.bytes;
      if (outcome.end == StreamOutcome::End::kUpstream)
        current_request.note += Join({" ", outcome.reason});
      if (outcome.end == StreamOutcome::End::kWriteFailed) current_request.note += " client gone";
      return outcome.end == StreamOutcome::End::kComplete;
    };
    if (count) {
      res.set_content_provider(
          static_cast<std::size_t>(*count), facts.content_type,
          [run, total = *count](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The first call writes every byte or fails; a second one (past offset 0) would
            // mean bytes went missing, so it ends the connection instead of guessing.
            return offset == 0 && run(total, sink);
          });
    } else {
      res.set_chunked_content_provider(facts.content_type,
                                       [run](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset != 0 || !run(std::nullopt, sink)) return false;
                                         sink.done();
                                         return true;
                                       });
    }
  }

  void LogRequest(const httplib::Request& req, const httplib::Response& res) {
    const RequestRecord record = std::move(current_request);
    current_request = RequestRecord{};
    std::ostringstream line;
    line << req.remote_addr << ":" << req.remote_port << " " << Printable(req.method) << " "
         << Printable(req.path) << " " << res.status << " " << record.bytes << " bytes";
    if (record.start != std::chrono::steady_clock::time_point{}) {
      line << " " << std::fixed << std::setprecision(3)
           << std::chrono::duration<double>(std::chrono::steady_clock::now() - record.start).count()
           << " s";
    }
    if (!record.note.empty()) line << " (" << record.note << ")";
    Log(line.str());
  }

  const GatewayOptions& options_;
  const std::string base_;
  ClientSlots slots_;
  site::SiteRoutes site_;
  std::atomic<bool> stopping_{false};
  std::mutex log_mutex_;
};

// Stops the server on SIGINT or SIGTERM, which every thread has blocked.
class SignalWatch {
 public:
  SignalWatch(httplib::Server& server, Gateway& gateway) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, &server, &gateway] {
      int signal = 0;
      sigwait(&set_, &signal);
      if (!done_.load()) {
        gateway.Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        gateway.Stop();
        server.stop();
      }
    });
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

std::string UpstreamBase(const std::string& upstream) {
  constexpr std::string_view kScheme = "vodu://";
  std::string base = upstream;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() <= kScheme.size() || base.compare(0, kScheme.size(), kScheme) != 0) return {};
  if (base.find('/', kScheme.size()) != std::string::npos) return {};
  return base;
}

int RunGateway(const GatewayOptions& options) {
  const std::string base = UpstreamBase(options.upstream);
  if (base.empty()) {
    std::cerr << "halvic gateway: the upstream must be vodu://host[:port], not "
              << Printable(options.upstream) << "\n";
    return kExitUsage;
  }
  const auto listen = ParseListen(options.listen);
  if (!listen) {
    std::cerr << "halvic gateway: --listen takes ADDR:PORT, not " << Printable(options.listen)
              << "\n";
    return kExitUsage;
  }
  // A client that goes away must end its request, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  Gateway gateway(options, base);
  httplib::Server server;
  std::optional<SignalWatch> signals;
  if (options.stop_on_signals) signals.emplace(server, gateway);
  gateway.Install(server);
  int port = listen->port;
  if (port == 0) {
    port = server.bind_to_any_port(listen->host);
  } else if (!server.bind_to_port(listen->host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "halvic gateway: cannot listen on " << Printable(options.listen) << "\n";
    return kExitUsage;
  }
  const std::string host =
      listen->host.find(':') != std::string::npos ? Join({"[", listen->host, "]"}) : listen->host;
  // Always said, even with -q: a caller that asked for port 0 learns the port here.
  std::cerr << "halvic gateway: serving " << base << " on http://" << host << ":" << port << "/\n"
            << std::flush;
  server.listen_after_bind();
  return 0;
}

}  // namespace halvic::gateway
