// What every connection of one gateway shares: its options, the worker pools that run blocking
// work (upstream reads, pages) off the I/O threads, the places for streaming requests, and the
// request log.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "tool/gateway/gateway.h"
#include "tool/gateway/site/site_routes.h"

namespace halvic::gateway {

// A place among the requests streaming at once; given back when the last holder lets go.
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

struct GatewayContext {
  GatewayContext(const GatewayOptions& gateway_options, std::string upstream_base,
                 std::size_t connection_limit)
      : options(gateway_options),
        base(std::move(upstream_base)),
        max_connections(connection_limit),
        slots(gateway_options.max_clients),
        streams(gateway_options.max_clients + 4),
        pages(std::min<std::size_t>(gateway_options.max_clients, 16)),
        site(site::SiteConfig{base, gateway_options.index_file,
                              static_cast<std::int32_t>(gateway_options.stall_timeout.count())}) {}

  void Log(const std::string& line) {
    if (options.log == nullptr) return;
    std::lock_guard lock(log_mutex);
    *options.log << "halvic gateway: " << line << '\n' << std::flush;
  }

  const GatewayOptions& options;
  const std::string base;
  const std::size_t max_connections;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopping{false};
  ClientSlots slots;
  // Upstream work blocks for as long as the server takes: each streaming request may hold a
  // thread, and there are as many as the requests that may stream at once.
  boost::asio::thread_pool streams;
  boost::asio::thread_pool pages;
  site::SiteRoutes site;
  std::mutex log_mutex;
};

}  // namespace halvic::gateway
