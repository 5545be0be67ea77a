// Turns a requested path into an open file under the served directory, or refuses it: a client
// can never reach a file outside that directory, by "..", an absolute path or a link, nor make
// the server block on something that is not a regular file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/file_descriptor.h"

namespace halvic::server {

// The served directory, held open so that every path is resolved beneath this very directory.
class ServedRoot {
 public:
  // Throws std::runtime_error when `dir` is not a directory that can be opened.
  explicit ServedRoot(const std::filesystem::path& dir);
  const std::filesystem::path& path() const { return path_; }  // canonical
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
};

// The regular file `relative` names beneath `root`, opened once for reading (non-blocking, so a
// FIFO put in its place cannot hold the thread) and checked on the open descriptor: every later
// read must go through it. Nothing when the path is empty, absolute, holds a ".." component or a
// NUL, does not exist, is not a regular file, or leaves `root` through a link. Links that stay
// beneath `root` are followed; an absolute link is followed only when it names a place under
// root's own path.
std::optional<FileDescriptor> OpenInside(const ServedRoot& root, std::string_view relative);

// The same, walking the path one component at a time without following any link blindly: what
// OpenInside falls back on where the kernel cannot resolve beneath a directory itself, and for
// absolute links.
std::optional<FileDescriptor> WalkInside(const ServedRoot& root, std::string_view relative);

// The path an open request names. Clients send either a plain relative path or the text after
// the first '/' of a whole stream URI, "/host:port/path": the leading '/' marks that form, and
// its first component (the authority) is dropped. Empty when the URI form has no path.
std::string OpenPath(std::string_view text);

// The path as it may stand in a log line or a reply: control bytes shown as '?'.
std::string PrintablePath(std::string_view text);

}  // namespace halvic::server
