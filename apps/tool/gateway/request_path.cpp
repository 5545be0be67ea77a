/*
 * Converts path text between the forms the gateway handles: it decodes %XX, checks and trims the
 * decoded path, and escapes text for logs, URLs and HTML. Decoding has to come before the upstream
 * check, because `%2e%2e` is recognised as `..` only once decoded.
 */
#include "tool/gateway/request_path.h"

#include <cstdio>

namespace halvic::gateway {

namespace {

// The byte is unsigned so that the shift gives an index from 0 to 15; 0x2F becomes `%2F`.
void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xF]);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must lie inside the path: in `a%4` the index is 1, and 1 + 2 reaches the size 3,
    // so it is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = HexValue(path[i + 1]);
    const int low = HexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Decoded output is not scanned again, so `%2541` gives `%41`, not `A`.
    i += 2;
  }
  return out;
}

std::optional<std::string> UpstreamPath(std::string_view http_path) {
  for (const char c : http_path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  // Both separators count: the server's host may read a backslash as one.
  std::size_t at = 0;
  // Only a whole component equal to `..` is refused: `a/../b` fails, `a..b` passes. After the last
  // component `at` is one past the size, which ends the loop.
  while (at <= http_path.size()) {
    const std::size_t end = std::min(http_path.find_first_of("/\\", at), http_path.size());
    if (http_path.substr(at, end - at) == "..") return std::nullopt;
    at = end + 1;
  }
  while (!http_path.empty() && http_path.front() == '/') http_path.remove_prefix(1);
  return std::string(http_path);
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // `%` is escaped too, so a literal `%41` shows as `%2541` and cannot be taken for an escaped
    // byte.
    if (byte < 0x21 || byte > 0x7E || c == '%') {
      AppendHex(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UrlEncodedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte) || c == '/') {
      out.push_back(c);
    } else {
      AppendHex(out, byte);
    }
  }
  return out;
}

std::string HtmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input keeps the `&` of an added entity from being escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace halvic::gateway
