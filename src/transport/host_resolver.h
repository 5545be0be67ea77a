// Host names looked up within a bound of the transport's own: a resolver that never answers
// must not hold a connection's start for ever.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace halvic {

// The most addresses of one name that a start tries, in the order the system gives them.
inline constexpr std::size_t kMostTriedAddresses = 4;

struct ResolvedHost {
  platform::SocketAddress addresses[kMostTriedAddresses];
  std::size_t count = 0;
};

// Resolves host (a name or an IPv6 address text; an IPv6 one may keep its brackets) for port.
// An address text resolves at once; a name is looked up on a thread of its own, and when that
// has not answered within limit_ms the look-up is given up: false, as for a name that does not
// resolve. An abandoned look-up ends by itself whenever the system's resolver returns, and
// nothing waits for it; the library then stays loaded until the process ends.
bool ResolveWithin(const char* host, std::uint16_t port, std::uint32_t limit_ms,
                   ResolvedHost* resolved);

}  // namespace halvic
