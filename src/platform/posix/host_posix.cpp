#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/host.h"

namespace halvic::platform {
namespace {

// Writes to a pipe whose reader is gone without letting SIGPIPE reach the process: the signal
// is blocked for this thread and a pending one it caused is taken back.
ssize_t WriteWithoutSigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !already_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

}  // namespace

void WriteDebugText(const char* text) {
  syslog(LOG_USER | LOG_DEBUG, "%s", text);
}

void PostHostNotice(HALVIC_WINDOW window, std::uint32_t message, std::uint64_t wparam,
                    std::int64_t lparam) {
  if (window < 1) return;
  const int fd = static_cast<int>(window);
  const HalvicNotice notice{message, 0, wparam, lparam};
  // A socket: one non-blocking send.
  if (send(fd, &notice, sizeof notice, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) {
    return;
  }
  // A pipe: the host's own file description must not be made non-blocking behind its back,
  // so write through a description of our own that is.
  char own[32];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  const int nonblocking = open(own, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (nonblocking >= 0) {
    WriteWithoutSigpipe(nonblocking, &notice, sizeof notice);
    close(nonblocking);
    return;
  }
  // No such path: write only when the pipe has room for the whole record, which a write of
  // less than PIPE_BUF bytes then never blocks on.
  pollfd target{fd, POLLOUT, 0};
  if (poll(&target, 1, 0) == 1 && (target.revents & POLLOUT) != 0 &&
      (target.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
    WriteWithoutSigpipe(fd, &notice, sizeof notice);
  }
}

}  // namespace halvic::platform
