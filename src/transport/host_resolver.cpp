#include "transport/host_resolver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system.h"

namespace halvic {
namespace {

// Shared by the caller and the look-up's thread, so whichever ends last frees it.
struct LookUp {
  std::string host;
  std::uint16_t port = 0;
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  bool found = false;
  ResolvedHost result;
};

void RunLookUp(const std::shared_ptr<LookUp>& look_up) {
  // Its own hold on the network layer: the start that asked may release its own before a
  // look-up it gave up on returns.
  const bool held = platform::AcquireNetwork() == platform::NetworkStart::kReady;
  ResolvedHost result;
  const bool found =
      held && platform::ResolveHost(look_up->host.c_str(), look_up->port, false, result.addresses,
                                    kMostTriedAddresses, &result.count);
  if (held) platform::ReleaseNetwork();
  {
    std::lock_guard guard(look_up->lock);
    look_up->found = found;
    look_up->result = result;
    look_up->done = true;
  }
  look_up->done_changed.notify_all();
}

}  // namespace

bool ResolveWithin(const char* host, std::uint16_t port, std::uint32_t limit_ms,
                   ResolvedHost* resolved) {
  resolved->count = 0;
  if (host == nullptr || host[0] == '\0') return false;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (platform::ResolveHost(name.c_str(), port, true, resolved->addresses, kMostTriedAddresses,
                            &resolved->count)) {
    return true;
  }
  try {
    auto look_up = std::make_shared<LookUp>();
    look_up->host = std::move(name);
    look_up->port = port;
    std::thread(RunLookUp, look_up).detach();
    std::unique_lock guard(look_up->lock);
    if (!look_up->done_changed.wait_for(guard, std::chrono::milliseconds(limit_ms),
                                        [&] { return look_up->done; })) {
      // The look-up's thread runs on in our code: a host that unloads the library now must
      // not take that code away from under it.
      platform::PinThisModule();
      return false;
    }
    if (!look_up->found) return false;
    *resolved = look_up->result;
    return resolved->count > 0;
  } catch (...) {
    // No memory or no thread for the look-up: the name stays unresolved.
    resolved->count = 0;
    return false;
  }
}

}  // namespace halvic
