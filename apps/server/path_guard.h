// Turns a requested path into a file under the served directory, or refuses it: a client can
// never reach a file outside that directory, by "..", an absolute path or a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvic::server {

// The regular file `relative` names under `root` (itself canonical), links resolved; nothing
// when the path is empty, absolute, holds a ".." component or a NUL, does not exist, is not a
// regular file, or resolves to a place outside `root`.
std::optional<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                                   std::string_view relative);

// The path an open request names. Clients send either a plain relative path or the text after
// the first '/' of a whole stream URI, "/host:port/path": the leading '/' marks that form, and
// its first component (the authority) is dropped. Empty when the URI form has no path.
std::string OpenPath(std::string_view text);

// The path as it may stand in a log line or a reply: control bytes shown as '?'.
std::string PrintablePath(std::string_view text);

}  // namespace halvic::server
