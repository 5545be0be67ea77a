// `halvic gateway`: HTTP/1.1 with byte ranges over the client library, one library client per
// HTTP request, so browsers and HTTP players can play and seek the server's streams.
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
  std::size_t max_clients = 64;           // HTTP requests served at once; more get 503
  std::chrono::milliseconds stall_timeout{15000};
  std::chrono::seconds write_timeout{30};  // a client that takes nothing for this long is dropped
  std::ostream* log = nullptr;             // a line per request, and the start and stop
  bool stop_on_signals = false;            // SIGINT and SIGTERM stop it
  std::string index_file;                  // --index: the films GET / lists; empty for none
};

// Serves until stopped by a signal or failure; the process's exit status (0 after a clean stop,
// 13 for bad options or an address that cannot be bound).
int RunGateway(const GatewayOptions& options);

// The upstream's base URI without a trailing slash, or empty when it is no vodu://host[:port].
std::string UpstreamBase(const std::string& upstream);

}  // namespace halvic::gateway
