// `halvic gateway`: HTTP/1.1 with byte ranges over the upstream server's streams, so browsers,
// HTTP players and caches can play and seek them. Asynchronous connections on a few I/O threads;
// each streaming request reads its upstream on a worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace halvic::gateway {

struct GatewayOptions {
  std::string upstream;                   // vodu://host[:port]
  std::string listen = "127.0.0.1:8080";  // ADDR:PORT, [v6]:PORT; port 0 picks a free one
  std::size_t max_clients = 64;           // requests streaming at once; more get 503
  // Connections open at once; one over it is closed at once. 0: what the descriptor limit
  // leaves room for.
  std::size_t max_connections = 0;
  std::uint32_t max_age = 300;  // Cache-Control max-age of a stream's answers, seconds
  std::string index_file;       // --index FILE, for the pages
  std::chrono::milliseconds stall_timeout{15000};
  std::chrono::seconds write_timeout{30};  // a client that takes nothing for this long is dropped
  std::chrono::seconds head_timeout{10};   // a request head whole within this of its first byte
  std::chrono::seconds idle_timeout{15};   // a kept-alive connection with no request is closed
  std::ostream* log = nullptr;             // a line per request, and the start and stop
  bool stop_on_signals = false;            // SIGINT and SIGTERM stop it
};

// Serves until stopped by a signal or failure; the process's exit status (0 after a clean stop,
// 13 for bad options or an address that cannot be bound).
int RunGateway(const GatewayOptions& options);

// The upstream's base URI without a trailing slash, or empty when it is no vodu://host[:port].
std::string UpstreamBase(const std::string& upstream);

// The default for --max-connections: what the process's descriptor limit leaves once the
// upstream clients of `max_clients` requests and a reserve are counted.
std::size_t DefaultMaxConnections(std::size_t max_clients);

}  // namespace halvic::gateway
