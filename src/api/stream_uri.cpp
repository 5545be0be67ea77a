#include "api/stream_uri.h"

#include <string_view>

namespace halvic {
namespace {

constexpr std::string_view kSchemes[] = {"vodu://", "vodm://"};
constexpr std::string_view kDefaultPort = "9000";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  while (parts < 4) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4 && text.find('.') == std::string_view::npos;
}

// An IPv6 address as text: eight groups of one to four hexadecimal digits between colons, one
// "::" at most standing for one or more zero groups, the last two groups possibly written as a
// dotted IPv4 address. No zone index.
bool IsIPv6Text(std::string_view text) {
  if (text.empty()) return false;
  int groups = 0;
  bool gap = false;
  std::size_t at = 0;
  if (text.starts_with("::")) {
    gap = true;
    at = 2;
    if (at == text.size()) return true;
  } else if (text.front() == ':') {
    return false;
  }
  for (;;) {
    const std::size_t colon = text.find(':', at);
    const std::string_view piece = text.substr(at, colon - at);
    if (piece.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || !IsDottedQuad(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!IsHexDigit(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    if (colon + 1 < text.size() && text[colon + 1] == ':') {
      if (gap) return false;
      gap = true;
      at = colon + 2;
      if (at == text.size()) break;
    } else {
      at = colon + 1;
      if (at == text.size()) return false;  // a single colon at the end
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

// Host and port text of the authority; false for a bracket that encloses no IPv6 address or
// stands anywhere but around the host.
bool SplitAuthority(std::string_view authority, StreamUri* parts) {
  if (!authority.starts_with('[')) {
    if (authority.find_first_of("[]") != std::string_view::npos) return false;
    const std::size_t colon = authority.find(':');
    parts->host = authority.substr(0, colon);
    parts->port = colon == std::string_view::npos ? kDefaultPort : authority.substr(colon + 1);
    return true;
  }
  const std::size_t close = authority.find(']');
  if (close == std::string_view::npos) return false;
  const std::string_view address = authority.substr(1, close - 1);
  std::string_view rest = authority.substr(close + 1);
  if (!IsIPv6Text(address)) return false;
  if (!rest.empty() && rest.front() != ':') return false;
  if (!rest.empty()) rest.remove_prefix(1);
  if (rest.find_first_of("[]") != std::string_view::npos) return false;
  parts->host = address;
  parts->port = authority.size() == close + 1 ? kDefaultPort : rest;
  return true;
}

// One to five decimal digits for a number from 1 to 65535 (leading zeros allowed within the
// five). Anything else could only be read as some other port than the one written.
bool IsPortText(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

namespace {

// The URI taken apart, the port text as it stands.
std::optional<StreamUri> SplitStreamUri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  std::string_view rest(uri);
  bool known = false;
  for (std::string_view scheme : kSchemes) known = known || rest.starts_with(scheme);
  if (!known) return std::nullopt;
  rest.remove_prefix(kSchemes[0].size());

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  if (path.empty()) return std::nullopt;

  StreamUri parts;
  if (!SplitAuthority(authority, &parts)) return std::nullopt;
  parts.path = path;
  return parts;
}

}  // namespace

std::optional<StreamUri> ParseStreamUri(const char* uri) {
  auto parts = SplitStreamUri(uri);
  if (!parts || !IsPortText(parts->port)) return std::nullopt;
  return parts;
}

bool NamesInvalidPort(const char* uri) {
  const auto parts = SplitStreamUri(uri);
  return parts && !IsPortText(parts->port);
}

}  // namespace halvic
