// Sockets on POSIX: a non-blocking socket whose waits are poll calls on the socket and on an
// eventfd that stands for the abort signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net.h"

namespace halvic::platform {

struct AbortSignal {
  int fd;
  // Set with the descriptor, so that a receive that takes waiting bytes without a poll can see
  // the abort without a system call.
  std::atomic<bool> set{false};
};

namespace {

// The code LastNetError gives: errno is no place to keep it, as any later call may change it.
thread_local int last_error = 0;

bool Fail(int code) {
  last_error = code;
  return false;
}

IoStatus Failed(int code) {
  last_error = code;
  return IoStatus::kFailed;
}

int ToFd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// Milliseconds left until the deadline, as poll wants them; -1 for no limit.
class Deadline {
 public:
  explicit Deadline(std::uint32_t limit_ms)
      : infinite_(limit_ms == kInfinite),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms)) {}

  int Remaining() const {
    if (infinite_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end_ - std::chrono::steady_clock::now())
                    .count();
    return left <= 0 ? 0 : static_cast<int>(left);
  }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point end_;
};

// Waits until the socket is ready for `events` or the abort signal is set.
IoStatus WaitReady(int fd, AbortSignal* abort, short events, const Deadline& deadline) {
  for (;;) {
    pollfd fds[2] = {{abort->fd, POLLIN, 0}, {fd, events, 0}};
    int result = ::poll(fds, 2, deadline.Remaining());
    if (result < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    if (fds[0].revents != 0) return IoStatus::kAborted;
    if (result == 0) return IoStatus::kTimedOut;
    // Errors and hang-ups are reported by the send or receive that follows.
    return IoStatus::kOk;
  }
}

}  // namespace

int LastNetError() {
  return last_error;
}

// Sockets need no start here.
NetworkStart AcquireNetwork() {
  return NetworkStart::kReady;
}

void ReleaseNetwork() {}

bool ReadLocalHostName(char* buffer, std::size_t size) {
  if (size == 0) return Fail(EINVAL);
  if (::gethostname(buffer, size) != 0) return Fail(errno);
  buffer[size - 1] = '\0';
  return true;
}

bool ResolveHostName(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = ::getaddrinfo(name, nullptr, &hints, &found);
  // The resolver's own code (an EAI_ value), not an errno.
  if (result != 0) return Fail(result);
  ::freeaddrinfo(found);
  return true;
}

bool ResolveHost(const char* host, std::uint16_t port, bool numeric_only, SocketAddress* out,
                 std::size_t capacity, std::size_t* count) {
  *count = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: it counts only addresses beyond loopback, so a machine with nothing but
  // ::1 for IPv6 would refuse [::1].
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host, service, &hints, &found);
  // The resolver's own code (an EAI_ value), not an errno.
  if (result != 0) return Fail(result);
  for (const addrinfo* entry = found; entry != nullptr && *count < capacity;
       entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof out->bytes) continue;
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    SocketAddress& address = out[(*count)++];
    std::memcpy(address.bytes, entry->ai_addr, entry->ai_addrlen);
    address.size = static_cast<std::uint32_t>(entry->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return *count > 0 || Fail(EAI_NONAME);
}

bool ParseIPv4Address(const char* text, std::uint32_t* address) {
  in_addr_t value = ::inet_addr(text);
  if (value == INADDR_NONE) return Fail(EINVAL);
  *address = value;
  return true;
}

AbortSignal* CreateAbortSignal() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  auto* signal = new (std::nothrow) AbortSignal;
  if (signal == nullptr) {
    ::close(fd);
    Fail(ENOMEM);
    return nullptr;
  }
  signal->fd = fd;
  return signal;
}

void SetAbortSignal(AbortSignal* signal) {
  signal->set.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  // A full counter is still readable, so a failed write leaves the signal set.
  [[maybe_unused]] auto written = ::write(signal->fd, &one, sizeof one);
}

void ResetAbortSignal(AbortSignal* signal) {
  std::uint64_t value = 0;
  while (::read(signal->fd, &value, sizeof value) > 0) {
  }
  signal->set.store(false, std::memory_order_release);
}

void CloseAbortSignal(AbortSignal* signal) {
  if (signal == nullptr) return;
  ::close(signal->fd);
  delete signal;
}

namespace {

SocketHandle CreateSocketOf(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(errno);
    return kInvalidSocket;
  }
  return fd;
}

int FamilyOf(const SocketAddress& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes, std::min<std::size_t>(address.size, sizeof storage));
  return storage.ss_family;
}

// Waits for a connection begun on a non-blocking socket to be made or to fail.
bool FinishConnect(int fd, std::uint32_t limit_ms) {
  Deadline deadline(limit_ms);
  for (;;) {
    pollfd fds{fd, POLLOUT, 0};
    int result = ::poll(&fds, 1, deadline.Remaining());
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return Fail(errno);
    if (result == 0) return Fail(ETIMEDOUT);
    // Linux reports a refused connection as writable with an error: only a connection made
    // without error counts.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Fail(errno);
    if (error != 0) return Fail(error);
    if ((fds.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (fds.revents & POLLOUT) == 0) {
      return Fail(ENOTCONN);
    }
    return true;
  }
}

bool ConnectTo(int fd, const sockaddr* target, socklen_t size, std::uint32_t limit_ms) {
  if (::connect(fd, target, size) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return Fail(errno);
  return FinishConnect(fd, limit_ms);
}

}  // namespace

SocketHandle CreateStreamSocket() {
  return CreateSocketOf(AF_INET);
}

SocketHandle CreateStreamSocketFor(const SocketAddress& address) {
  return CreateSocketOf(FamilyOf(address));
}

bool SetNoLinger(SocketHandle socket) {
  linger value{};
  value.l_onoff = 0;
  return ::setsockopt(ToFd(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ||
         Fail(errno);
}

bool SetKeepAlive(SocketHandle socket) {
  // Probes begin after 5 s of silence, one every 2 s; five unanswered ones, or 15 s of sent
  // data nobody acknowledges, end the connection.
  struct Option {
    int level;
    int name;
    int value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},          {IPPROTO_TCP, TCP_KEEPIDLE, 5},
      {IPPROTO_TCP, TCP_KEEPINTVL, 2},        {IPPROTO_TCP, TCP_KEEPCNT, 5},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 15000},
  };
  bool all = true;
  for (const Option& option : options) {
    if (::setsockopt(ToFd(socket), option.level, option.name, &option.value, sizeof option.value) !=
        0) {
      all = Fail(errno);
    }
  }
  return all;
}

bool SetSendBufferBytes(SocketHandle socket, std::uint32_t bytes) {
  const int value = static_cast<int>(bytes);
  return ::setsockopt(ToFd(socket), SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 ||
         Fail(errno);
}

bool SetReceiveBufferBytes(SocketHandle socket, std::uint32_t bytes) {
  const int value = static_cast<int>(bytes);
  return ::setsockopt(ToFd(socket), SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0 ||
         Fail(errno);
}

bool ReadBufferBytes(SocketHandle socket, std::uint32_t* send_bytes, std::uint32_t* receive_bytes) {
  int send_value = 0;
  int receive_value = 0;
  socklen_t send_size = sizeof send_value;
  socklen_t receive_size = sizeof receive_value;
  if (::getsockopt(ToFd(socket), SOL_SOCKET, SO_SNDBUF, &send_value, &send_size) != 0 ||
      ::getsockopt(ToFd(socket), SOL_SOCKET, SO_RCVBUF, &receive_value, &receive_size) != 0) {
    return Fail(errno);
  }
  *send_bytes = static_cast<std::uint32_t>(send_value);
  *receive_bytes = static_cast<std::uint32_t>(receive_value);
  return true;
}

bool SetNonBlocking(SocketHandle socket) {
  int flags = ::fcntl(ToFd(socket), F_GETFL);
  return (flags >= 0 && ::fcntl(ToFd(socket), F_SETFL, flags | O_NONBLOCK) == 0) || Fail(errno);
}

bool ConnectWithin(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   std::uint32_t limit_ms) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  return ConnectTo(ToFd(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target,
                   limit_ms);
}

bool ConnectToWithin(SocketHandle socket, const SocketAddress& address, std::uint32_t limit_ms) {
  sockaddr_storage target{};
  if (address.size > sizeof target) return Fail(EINVAL);
  std::memcpy(&target, address.bytes, address.size);
  return ConnectTo(ToFd(socket), reinterpret_cast<const sockaddr*>(&target), address.size,
                   limit_ms);
}

void ShutdownSocket(SocketHandle socket) {
  ::shutdown(ToFd(socket), SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(ToFd(socket));
}

IoStatus SocketSend(SocketHandle socket, AbortSignal* abort, const std::uint8_t* data,
                    std::uint32_t count, std::uint32_t* sent, std::uint32_t limit_ms) {
  Deadline deadline(limit_ms);
  // Room in the socket is used at once: a request then costs one system call, not a poll and a
  // send. Only a send that would block waits; an abort ends the send either way.
  for (bool waited = false;; waited = true) {
    if (abort->set.load(std::memory_order_acquire)) return IoStatus::kAborted;
    if (waited) {
      IoStatus ready = WaitReady(ToFd(socket), abort, POLLOUT, deadline);
      if (ready != IoStatus::kOk) return ready;
    }
    // MSG_NOSIGNAL: a closed connection is an error result, never a SIGPIPE for the host.
    ssize_t result = ::send(ToFd(socket), data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result >= 0) {
      *sent = static_cast<std::uint32_t>(result);
      return IoStatus::kOk;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Failed(errno);
  }
}

bool CanWaitForPeerEnd() {
  return true;
}

IoStatus WaitForPeerEnd(SocketHandle socket, AbortSignal* abort, AbortSignal* resume) {
  for (;;) {
    // Without POLLIN the arrival of bytes does not wake this waiter (poll wakes a waiter only
    // for the events it asked for); the peer's close, a reset and a failure do.
    pollfd fds[3] = {{abort->fd, POLLIN, 0}, {resume->fd, POLLIN, 0}, {ToFd(socket), POLLRDHUP, 0}};
    if (abort->set.load(std::memory_order_acquire)) return IoStatus::kAborted;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    if (fds[0].revents != 0) return IoStatus::kAborted;
    return IoStatus::kOk;
  }
}

IoStatus SocketReceiveScattered(SocketHandle socket, AbortSignal* abort, const IoSpan* spans,
                                std::uint32_t count, std::uint32_t* received,
                                std::uint32_t limit_ms, const BeforeWait* before_wait) {
  if (count > kMostIoSpans) count = kMostIoSpans;
  iovec vectors[kMostIoSpans];
  for (std::uint32_t i = 0; i < count; ++i) vectors[i] = {spans[i].data, spans[i].size};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  Deadline deadline(limit_ms);
  // Bytes already waiting are taken at once: a busy stream then costs one system call per
  // receive, not a poll and a receive. Only a receive that would block waits; an abort ends
  // the receive either way.
  for (bool waited = false;; waited = true) {
    // An abort comes before waiting bytes, as it does in the wait.
    if (abort->set.load(std::memory_order_acquire)) return IoStatus::kAborted;
    if (waited) {
      // A limit of 0 only looks at what is there.
      if (limit_ms == 0) return IoStatus::kTimedOut;
      if (before_wait != nullptr) {
        before_wait->call(before_wait->context);
        before_wait = nullptr;
      }
      IoStatus ready = WaitReady(ToFd(socket), abort, POLLIN, deadline);
      if (ready != IoStatus::kOk) return ready;
    }
    ssize_t result = ::recvmsg(ToFd(socket), &message, MSG_DONTWAIT);
    if (result >= 0) {
      *received = static_cast<std::uint32_t>(result);
      return IoStatus::kOk;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Failed(errno);
  }
}

}  // namespace halvic::platform
