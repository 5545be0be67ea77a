/*
 * Runs a TCP server on the loopback address for tests. One thread accepts connections and starts a
 * reader thread for each; the reader gathers the peer's bytes, passes them to the responder if one
 * is set, and is the one that closes the socket. lock_ guards the connection list, the received
 * bytes and the counts, and changed_ wakes the waiting tests when these change. Each connection's
 * send_lock_ keeps its socket open while a sender uses it. Connections stay in the list after they
 * close, so indexes and pointers hold until the server is destroyed.
 */
#include "support/loopback_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace halvic::test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
using SizeArg = int;
constexpr int kSendFlags = 0;
using Length = int;

// Winsock must be started before the first socket call; the static's initializer runs once, even
// when several threads arrive together.
void StartLayerOnce() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

void CloseNative(Native socket) {
  closesocket(socket);
}
void ShutdownBoth(Native socket) {
  shutdown(socket, SD_BOTH);
}

// Winsock ignores select's first argument. The limit goes in as microseconds, 20 ms as 20000, and
// both a timeout and an error give false.
bool WaitReadable(Native socket, int limit_ms) {
  fd_set readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = socket;
  timeval limit{0, limit_ms * 1000};
  return select(0, &readable, nullptr, nullptr, &limit) > 0;
}
#else
using Native = int;
using SizeArg = std::size_t;
// Without this flag, sending to a peer that has gone would raise SIGPIPE and end the test process;
// with it, send just fails.
constexpr int kSendFlags = MSG_NOSIGNAL;
using Length = socklen_t;

void StartLayerOnce() {}
void CloseNative(Native socket) {
  ::close(socket);
}
void ShutdownBoth(Native socket) {
  ::shutdown(socket, SHUT_RDWR);
}

// Also true when the peer has hung up or the socket has an error, so the recv or accept that
// follows finds out which.
bool WaitReadable(Native socket, int limit_ms) {
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, limit_ms) > 0;
}
#endif

// The longest the loops wait before they look at their stop flags again.
constexpr int kPollMs = 20;

Native ToNative(TestSocket socket) {
  return static_cast<Native>(socket);
}

// A socket bound to 127.0.0.1:port, or [::1]:port with ipv6 (0 for an ephemeral one), or -1.
TestSocket Bind(std::uint16_t port, bool listen_on_it, bool ipv6 = false) {
  StartLayerOnce();
  Native socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
  if (socket == INVALID_SOCKET) return -1;
#else
  if (socket < 0) return -1;
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(port);
  address6.sin6_addr = in6addr_loopback;
  const int bound =
      ipv6 ? ::bind(socket, reinterpret_cast<const sockaddr*>(&address6), sizeof address6)
           : ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A port that is bound but not listened on refuses connections, which is what UnusedPort relies
  // on.
  if (bound != 0 || (listen_on_it && ::listen(socket, 512) != 0)) {
    CloseNative(socket);
    return -1;
  }
  return static_cast<TestSocket>(socket);
}

std::uint16_t BoundPort(TestSocket socket) {
  // The port lies at the same place in both families' addresses.
  sockaddr_in6 address{};
  Length length = sizeof address;
  if (::getsockname(ToNative(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin6_port);
}

// Lingering for zero seconds makes the close send a reset and drop unsent data, in place of the
// orderly end.
void SetResetOnClose(Native socket) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
}

void SetNoDelay(Native socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

void LoopbackServer::Connection::SetReceiveBuffer(int bytes) {
  ::setsockopt(ToNative(socket_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

// The lock is held for the whole text, so two senders never mix their bytes. send may take less
// than it is offered, so the loop moves on by what it took; false can mean that a part has gone
// out.
bool LoopbackServer::Connection::Send(std::string_view bytes) {
  std::lock_guard<std::mutex> guard(send_lock_);
  if (socket_ == -1) return false;
  while (!bytes.empty()) {
    std::size_t piece = bytes.size() > (1u << 20) ? (1u << 20) : bytes.size();
    auto sent = ::send(ToNative(socket_), bytes.data(), static_cast<SizeArg>(piece), kSendFlags);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool LoopbackServer::Connection::SendSegments(const std::vector<std::string>& pieces,
                                              milliseconds pause) {
  {
    // Released before the loop, because Send takes the same mutex, which is not recursive. No
    // delay is set so that small pieces are not held back and merged.
    std::lock_guard<std::mutex> guard(send_lock_);
    if (socket_ != -1) SetNoDelay(ToNative(socket_));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!Send(pieces[i])) return false;
  }
  return true;
}

void LoopbackServer::Connection::Close(bool reset) {
  // Only the first call counts; a later one with another reset value changes nothing.
  if (closing_.exchange(true)) return;
  std::lock_guard<std::mutex> guard(send_lock_);
  if (socket_ == -1) return;
  if (reset) {
    // Only prepares the reset: it goes out when the reader closes the socket.
    SetResetOnClose(ToNative(socket_));
  } else {
    ShutdownBoth(ToNative(socket_));
  }
  // The reader closes the socket within its next poll.
}

LoopbackServer::LoopbackServer(Family family) {
  listener_ = Bind(0, true, family == Family::kIPv6);
  if (listener_ == -1) return;
  port_ = BoundPort(listener_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  // The acceptor goes first, so the list can no longer grow. Readers are then joined without
  // lock_, since each needs it to finish, and the listener is closed once nobody polls it.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Connection*> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& connection : connections_) all.push_back(connection.get());
  }
  for (Connection* connection : all) {
    connection->Close();
    if (connection->reader_.joinable()) connection->reader_.join();
  }
  if (listener_ != -1) CloseNative(ToNative(listener_));
}

void LoopbackServer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> guard(lock_);
  responder_ = std::move(responder);
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    JoinFinishedReaders();
    if (!WaitReadable(ToNative(listener_), kPollMs)) continue;
    Native accepted = ::accept(ToNative(listener_), nullptr, nullptr);
#ifdef _WIN32
    if (accepted == INVALID_SOCKET) continue;
#else
    if (accepted < 0) continue;
#endif
    auto connection =
        std::unique_ptr<Connection>(new Connection(static_cast<TestSocket>(accepted)));
    Connection* raw = connection.get();
    {
      std::lock_guard<std::mutex> guard(lock_);
      connections_.push_back(std::move(connection));
      ++open_;
      // Started under lock_, which the reader needs to mark itself finished, so reader_ is
      // assigned before anyone can see it as finished.
      raw->reader_ = std::thread([this, raw] { ReadLoop(raw); });
    }
    changed_.notify_all();
  }
}

void LoopbackServer::ReadLoop(Connection* connection) {
  char buffer[65536];
  Native socket = ToNative(connection->socket_);
  bool peer_closed = false;
  while (!connection->closing_ && !stopping_) {
    if (!WaitReadable(socket, kPollMs)) continue;
    auto count = ::recv(socket, buffer, static_cast<SizeArg>(sizeof buffer), 0);
    // Zero is an orderly end, a negative count an error such as a reset; both end the loop.
    if (count <= 0) {
      peer_closed = true;
      break;
    }
    Responder responder;
    std::string all;
    {
      std::lock_guard<std::mutex> guard(lock_);
      connection->received_.append(buffer, static_cast<std::size_t>(count));
      if (responder_) {
        // Copied so that the responder runs without the lock and may call the server's own
        // methods. It gets the new bytes and everything so far: after "GE", a "T" comes with
        // "GET".
        responder = responder_;
        all = connection->received_;
      }
    }
    changed_.notify_all();
    if (responder) {
      responder(*connection, std::string_view(buffer, static_cast<std::size_t>(count)), all);
    }
  }
  {
    // Under the senders' lock, so no Send is using the handle; -1 makes later ones return false
    // instead of writing to a number the system may have given out again.
    std::lock_guard<std::mutex> guard(connection->send_lock_);
    CloseNative(socket);
    connection->socket_ = -1;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    connection->peer_closed_ = peer_closed;
    connection->finished_ = true;
    --open_;
  }
  changed_.notify_all();
}

void LoopbackServer::JoinFinishedReaders() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& connection : connections_) {
      if (connection->finished_ && connection->reader_.joinable()) {
        // Moving the thread out leaves reader_ not joinable, so each is joined and counted once.
        // The join waits outside the lock.
        finished.push_back(std::move(connection->reader_));
      }
    }
  }
  for (auto& reader : finished) reader.join();
  if (finished.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    joined_ += finished.size();
  }
  changed_.notify_all();
}

std::size_t LoopbackServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts closed connections too; OpenCount has those still open.
  return connections_.size();
}

std::size_t LoopbackServer::OpenCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return open_;
}

bool LoopbackServer::WaitForConnections(std::size_t count, milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return connections_.size() >= count; });
}

bool LoopbackServer::WaitForAllClosed(milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  // Waits for the reader threads to be joined as well as the sockets closed, and is true at once
  // if nobody ever connected.
  return changed_.wait_for(guard, limit,
                           [&] { return open_ == 0 && joined_ == connections_.size(); });
}

std::string LoopbackServer::Received(std::size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index < connections_.size() ? connections_[index]->received_ : std::string();
}

bool LoopbackServer::WaitForReceived(std::size_t index, std::size_t bytes,
                                     milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  // The connection need not exist yet when the wait begins.
  return changed_.wait_for(guard, limit, [&] {
    return index < connections_.size() && connections_[index]->received_.size() >= bytes;
  });
}

bool LoopbackServer::WaitForPeerClosed(std::size_t index, milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, limit, [&] {
    return index < connections_.size() && connections_[index]->peer_closed_;
  });
}

LoopbackServer::Connection* LoopbackServer::At(std::size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index < connections_.size() ? connections_[index].get() : nullptr;
}

std::uint16_t UnusedPort() {
  TestSocket socket = Bind(0, false);
  if (socket == -1) return 0;
  std::uint16_t port = BoundPort(socket);
  // Nothing keeps the port for the caller after this.
  CloseNative(ToNative(socket));
  return port;
}

FixedPortListener::FixedPortListener(std::uint16_t port) : socket_(Bind(port, true)) {}

FixedPortListener::~FixedPortListener() {
  if (socket_ != -1) CloseNative(ToNative(socket_));
}

bool FixedPortListener::AcceptOne(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 20 ms, so it can overrun the limit by about one slice; a limit of zero
    // returns false without looking.
    if (!WaitReadable(ToNative(socket_), kPollMs)) continue;
    Native accepted = ::accept(ToNative(socket_), nullptr, nullptr);
#ifdef _WIN32
    if (accepted == INVALID_SOCKET) continue;
#else
    if (accepted < 0) continue;
#endif
    // A reset leaves no TIME_WAIT on the fixed port, so the next run can bind it again.
    SetResetOnClose(accepted);
    CloseNative(accepted);
    return true;
  }
  return false;
}

}  // namespace halvic::test
