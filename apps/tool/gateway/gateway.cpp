#include "tool/gateway/gateway.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tool/gateway/gateway_context.h"
#include "tool/gateway/http_session.h"
#include "tool/gateway/request_path.h"

namespace halvic::gateway {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int kExitUsage = 13;
constexpr unsigned kMaxIoThreads = 4;
// Descriptors an upstream library client may hold (its socket, wake-up descriptors), and what
// the process keeps for itself (standard streams, the listener, logs).
constexpr std::size_t kDescriptorsPerClient = 8;
constexpr std::size_t kReserve = 64;
constexpr rlim_t kWantedDescriptors = 65536;
// After a failed accept (out of descriptors, say) the listener pauses instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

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

// Takes the descriptor limit up towards the hard one: a gateway holds a descriptor per open
// connection, and the default soft limit is small.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kWantedDescriptors);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Accepts on the first I/O context and gives each connection to the next context in turn: each
// context has one thread, so a connection's handlers all run on it, with no hand-over between
// threads for its reads and writes.
class Listener {
 public:
  Listener(std::vector<std::unique_ptr<net::io_context>>& contexts, tcp::acceptor& acceptor,
           GatewayContext& context)
      : contexts_(contexts), acceptor_(acceptor), context_(context), pause_(*contexts[0]) {}

  void Accept() {
    net::io_context& target = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(target, [this](boost::system::error_code error, tcp::socket socket) {
      if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](boost::system::error_code) { Accept(); });
        return;
      }
      // Over the limit a connection is closed at once: it holds nothing and waits for nothing.
      if (context_.connections.fetch_add(1) >= context_.max_connections) {
        context_.connections.fetch_sub(1);
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        StartSession(std::move(socket), context_);
      }
      Accept();
    });
  }

 private:
  std::vector<std::unique_ptr<net::io_context>>& contexts_;
  tcp::acceptor& acceptor_;
  GatewayContext& context_;
  net::steady_timer pause_;
  std::size_t next_ = 0;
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

std::size_t DefaultMaxConnections(std::size_t max_clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t held = kReserve + kDescriptorsPerClient * max_clients;
  return descriptors > held + 16 ? descriptors - held : 16;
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
  boost::system::error_code error;
  net::ip::address address = net::ip::make_address(listen->host, error);
  if (error) {
    // A host name: its first address.
    net::io_context resolving;
    tcp::resolver resolver(resolving);
    const auto found = resolver.resolve(listen->host, "", error);
    if (error || found.empty()) {
      std::cerr << "halvic gateway: cannot listen on " << Printable(options.listen) << "\n";
      return kExitUsage;
    }
    address = found.begin()->endpoint().address();
  }
  // A client that goes away must end its request, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const std::size_t max_connections = options.max_connections > 0
                                          ? options.max_connections
                                          : DefaultMaxConnections(options.max_clients);
  GatewayContext context(options, base, max_connections);
  {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxIoThreads);
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    net::io_context& io = *contexts[0];
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(listen->port));
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
      std::cerr << "halvic gateway: cannot listen on " << Printable(options.listen) << ": "
                << error.message() << "\n";
      return kExitUsage;
    }
    const std::uint16_t port = acceptor.local_endpoint().port();
    net::signal_set signals(io);
    if (options.stop_on_signals) {
      signals.add(SIGINT);
      signals.add(SIGTERM);
      signals.async_wait([&](boost::system::error_code wait_error, int signal) {
        if (wait_error) return;
        context.Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        context.stopping.store(true);
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& each : contexts) each->stop();
      });
    }
    // The contexts without a listener would return at once with nothing to do yet.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
    for (auto& each : contexts) keep.push_back(net::make_work_guard(*each));
    Listener listener(contexts, acceptor, context);
    listener.Accept();
    const std::string host =
        listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host;
    // Always said, even with -q: a caller that asked for port 0 learns the port here.
    std::cerr << "halvic gateway: serving " << base << " on http://" << host << ":" << port << "/\n"
              << std::flush;
    std::vector<std::thread> runners;
    for (unsigned i = 1; i < threads; ++i) {
      runners.emplace_back([&each = *contexts[i]] { each.run(); });
    }
    io.run();
    for (auto& runner : runners) runner.join();
    // Upstream reads in progress see `stopping` and end; then every connection goes with the
    // I/O contexts.
    context.streams.join();
    context.pages.join();
  }
  return 0;
}

}  // namespace halvic::gateway
