// Which HTTP paths the gateway passes upstream, and how they are shown in logs and pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvic::gateway {

// A request target's path with every %XX decoded; nothing for a malformed escape. `+` stays as
// it is: it means a space only in a query.
std::optional<std::string> PercentDecoded(std::string_view path);

// The upstream path for a decoded HTTP path (the leading `/` dropped), or nothing for a path that
// must never reach the server: one with a NUL or another control character, or a `..` component.
std::optional<std::string> UpstreamPath(std::string_view http_path);

// Control characters and bytes that are not printable ASCII as %XX, for a log line.
std::string Printable(std::string_view text);

// A path as a URL path: every byte but unreserved ones and `/` percent-encoded.
std::string UrlEncodedPath(std::string_view path);

// Text safe inside HTML content and double-quoted attribute values.
std::string HtmlEscaped(std::string_view text);

}  // namespace halvic::gateway
