#include "tool/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace halvic::tool {

namespace {

// The temporary file of the fetch under way, removed when a signal ends the tool, so that an
// interrupted fetch leaves nothing behind either. One fetch runs per process.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;

extern "C" void RemovePendingAndStop(int signal_number) {
  if (pending != 0) unlink(pending_path);
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void WatchPending(const std::string& path) {
  if (path.size() >= sizeof pending_path) return;
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  pending = 1;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal_number, RemovePendingAndStop);
  }
}

void ForgetPending() {
  pending = 0;
}

}  // namespace

OutputFile::~OutputFile() {
  if (!committed_) Discard();
  if (fd_ >= 0 && !to_stdout()) close(fd_);
}

bool OutputFile::Fail(const char* step) {
  error_ = std::string(step) + ": " + std::strerror(errno);
  return false;
}

bool OutputFile::Open(const std::string& name) {
  name_ = name;
  if (to_stdout()) {
    fd_ = STDOUT_FILENO;
    return true;
  }
  if (name.empty()) {
    errno = ENOENT;
    return Fail("cannot write");
  }
  struct stat status {};
  const bool exists = stat(name.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return Fail("cannot write");
  }
  if (exists && !S_ISREG(status.st_mode)) {
    // A device or a pipe: nothing to rename over, and nothing to leave behind.
    fd_ = open(name.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0 || Fail("cannot write");
  }
  // A link to a file: the file it names is replaced, the link stays.
  std::string target = name;
  struct stat link {};
  if (exists && lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = realpath(name.c_str(), nullptr); real != nullptr) {
      target = real;
      std::free(real);
    }
  }
  name_ = target;
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = folder + "." + base + ".part-XXXXXX";
  fd_ = mkstemp(temporary.data());
  if (fd_ < 0) return Fail("cannot write");
  temporary_ = temporary;
  WatchPending(temporary_);
  // mkstemp makes the file private; the fetched file gets the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, exists ? status.st_mode & 07777 : 0666 & ~mask) != 0) return Fail("cannot write");
  return true;
}

bool OutputFile::Write(const void* data, std::size_t length) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd_, at, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot write");
    }
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::Commit() {
  if (to_stdout()) {
    committed_ = true;
    return true;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Fail("cannot write");
  if (!temporary_.empty() && rename(temporary_.c_str(), name_.c_str()) != 0) {
    return Fail("cannot write");
  }
  ForgetPending();
  committed_ = true;
  return true;
}

void OutputFile::Discard() {
  if (temporary_.empty()) return;
  unlink(temporary_.c_str());
  temporary_.clear();
  ForgetPending();
}

}  // namespace halvic::tool
