#include "server/path_guard.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <stdexcept>
#include <vector>

namespace halvic::server {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// As many links as the kernel itself follows in one path.
constexpr int kMaxLinks = 40;

// Set once the kernel turned openat2 down as unknown or forbidden (old kernel, seccomp filter).
std::atomic<bool> g_no_openat2{false};

bool ValidRequestPath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  // ".." is refused as a component even where it would stay inside: no request needs it.
  std::size_t begin = 0;
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  return true;
}

std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) parts.emplace_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  // A trailing slash asks for a directory, as it does of the kernel: the "." behind the last
  // name makes a walk refuse a file there.
  if (!path.empty() && path.back() == '/') parts.emplace_back(".");
  return parts;
}

// The descriptor when it is a regular file; otherwise it is closed.
std::optional<FileDescriptor> RegularOnly(FileDescriptor file) {
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

// What is left of an absolute link's target once root's own path is taken off its front;
// nothing when it points elsewhere.
std::optional<std::deque<std::string>> UnderRoot(const fs::path& root, std::string_view target) {
  std::deque<std::string> parts = Components(target);
  for (const auto& element : root.relative_path()) {
    while (!parts.empty() && parts.front() == ".") parts.pop_front();
    if (parts.empty() || parts.front() != element.string()) return std::nullopt;
    parts.pop_front();
  }
  return parts;
}

}  // namespace

ServedRoot::ServedRoot(const fs::path& dir) {
  std::error_code ec;
  path_ = fs::canonical(dir, ec);
  if (!ec) fd_ = FileDescriptor(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (ec || !fd_) throw std::runtime_error("not a directory: " + dir.string());
}

std::optional<FileDescriptor> OpenInside(const ServedRoot& root, std::string_view relative) {
  if (!ValidRequestPath(relative)) return std::nullopt;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string name(relative);
    const long fd = ::syscall(SYS_openat2, root.fd(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return RegularOnly(FileDescriptor(static_cast<int>(fd)));
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    } else if (errno != EXDEV && errno != EAGAIN) {
      // EXDEV is a link that leaves or is absolute, EAGAIN a ".." that raced with a rename
      // somewhere on the system: the walk below decides on those.
      return std::nullopt;
    }
  }
  return WalkInside(root, relative);
}

std::optional<FileDescriptor> WalkInside(const ServedRoot& root, std::string_view relative) {
  if (!ValidRequestPath(relative)) return std::nullopt;
  std::deque<std::string> pending = Components(relative);
  // The directories walked into beneath the root: a ".." from a link steps back along these,
  // never through the file system's own parent.
  std::vector<FileDescriptor> dirs;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (dirs.empty()) return std::nullopt;
      dirs.pop_back();
      continue;
    }
    const int at = dirs.empty() ? root.fd() : dirs.back().get();
    // O_PATH opens without any effect on what it names; O_NOFOLLOW takes a link as itself.
    FileDescriptor node(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!node || ::fstat(node.get(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      std::deque<std::string> parts;
      if (target.front() == '/') {
        auto under = UnderRoot(root.path(), target);
        if (!under) return std::nullopt;
        dirs.clear();
        parts = std::move(*under);
      } else {
        parts = Components(target);
      }
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(st.st_mode) && !pending.empty()) {
      dirs.push_back(std::move(node));
      continue;
    }
    if (!S_ISREG(st.st_mode) || !pending.empty()) return std::nullopt;
    // Opened again for reading, without following: if the name was swapped since, the open
    // either fails (a link) or finds another file, which the identity check refuses.
    FileDescriptor file(::openat(at, name.c_str(), kOpenFlags | O_NOFOLLOW));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return std::nullopt;
    }
    return file;
  }
  return std::nullopt;  // the path named the root itself
}

std::string OpenPath(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::string(text);
  const std::size_t slash = text.find('/', 1);
  if (slash == std::string_view::npos) return {};
  return std::string(text.substr(slash + 1));
}

std::string PrintablePath(std::string_view text) {
  std::string out(text.substr(0, 253));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

}  // namespace halvic::server
