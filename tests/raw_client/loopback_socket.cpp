/*
 * Opens a TCP connection to a numeric address and moves raw bytes over it, with the socket's own
 * timeouts bounding each wait. Sending and exact receiving loop over partial transfers. The free
 * functions build request bytes for Send.
 */
#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace halvic::raw {

LoopbackSocket::LoopbackSocket(std::uint16_t port, std::chrono::milliseconds timeout)
    : LoopbackSocket("127.0.0.1", port, timeout) {}

LoopbackSocket::LoopbackSocket(const std::string& address, std::uint16_t port,
                               std::chrono::milliseconds timeout) {
  sockaddr_storage peer{};
  socklen_t peer_size = 0;
  // Both views share one zeroed storage; IPv6 is tried only when the text does not parse as IPv4.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    peer_size = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    peer_size = sizeof *v6;
  } else {
    throw std::runtime_error("not a numeric address: " + address);
  }
  fd_ = ::socket(peer.ss_family, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), peer_size) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor is closed here,
    // after saving errno, which close may overwrite.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
  }
}

LoopbackSocket::~LoopbackSocket() {
  ::close(fd_);
}

void LoopbackSocket::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // ends the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

std::size_t LoopbackSocket::Receive(void* into, std::size_t size) {
  const ssize_t n = ::recv(fd_, into, size, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool LoopbackSocket::ReceiveExactly(void* into, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(into);
  for (std::size_t done = 0; done < size;) {
    // Each pass gets a fresh timeout, and bytes already stored stay in the buffer on failure.
    const std::size_t n = Receive(bytes + done, size - done);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

bool LoopbackSocket::WaitForClose() {
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0) return true;
    // A timeout sets a different errno and so gives false.
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string Request(std::uint8_t type, std::string_view text) {
  std::string request = "Phyde";
  request.push_back(static_cast<char>(type));
  request.append(text);
  return request;
}

std::string SeekRequest(std::uint32_t position) {
  char digits[16];
  // Ten digits and the terminator fit in 16; 1234 gives "0000001234".
  std::snprintf(digits, sizeof digits, "%010u", position);
  return Request(5, digits);
}

}  // namespace halvic::raw
