/*
 * Splits a stream URI into authority and path and checks it from left to right: scheme, server,
 * file, port. The first mistake found is described in problem, which callers need to look at
 * before using the other fields, as these may be empty or hold a bad port.
 */
#include "tool/stream_address.h"

#include <optional>
#include <string_view>

namespace halvic::tool {

namespace {

constexpr std::string_view kSchemes[] = {"vodu://", "vodm://"};

// The port's text inside an authority, nothing when it names none: after the first ':' of a
// name or IPv4 address (as the library reads it), after the ']' of a bracketed IPv6 literal.
std::optional<std::string_view> PortOf(std::string_view authority) {
  // The colons inside an IPv6 literal are not port separators, so the search starts behind the
  // bracket: "[::1]:80" gives "80".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 == authority.size()) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    return after.starts_with(':') ? after.substr(1) : after;  // junk after ']' is no port
  }
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "host:" gives an empty text rather than nullopt, so ValidPort refuses it and no default is
  // filled in.
  return authority.substr(colon + 1);
}

bool ValidPort(std::string_view port) {
  // Five digits reach 99999 at most, so the sum below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

StreamAddress ReadStreamAddress(const std::string& uri) {
  StreamAddress address;
  std::string_view rest(uri);
  bool known = false;
  for (const std::string_view scheme : kSchemes) known = known || rest.starts_with(scheme);
  if (!known) {
    address.problem = "the scheme must be vodu:// or vodm://";
    return address;
  }
  // Both schemes are seven characters long, so the first one's length serves for either; a scheme
  // of another length would need its own.
  rest.remove_prefix(kSchemes[0].size());
  const std::size_t slash = rest.find('/');
  // Without a slash, substr takes everything that is left.
  address.authority = rest.substr(0, slash);
  if (address.authority.empty()) {
    address.problem = "no server named (vodu://HOST[:PORT]/PATH)";
    return address;
  }
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    address.problem = "no file named after the server (vodu://HOST[:PORT]/PATH)";
    return address;
  }
  address.path = rest.substr(slash + 1);
  const auto port = PortOf(address.authority);
  if (port && !ValidPort(*port)) {
    address.problem = "the port must be a number from 1 to 65535";
  }
  address.server = port ? address.authority : address.authority + ":9000";
  return address;
}

}  // namespace halvic::tool
