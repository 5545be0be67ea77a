/*
 * Carries one connection from set-up to release on top of the platform socket layer. Create makes
 * the socket, TryConnect connects it or a replacement, and sends and receives then run on it with
 * the abort signal passed along. Abort signals and shuts down but keeps the handles, so threads
 * still waiting can finish; Release closes them, and the destructor runs it too.
 */
#include "transport/client_socket.h"

#include <chrono>
#include <thread>

#include "transport/host_resolver.h"

namespace halvic {

namespace {

// SendAll gives up when its count goes past this, at the sixth empty send.
constexpr int kMostZeroSends = 5;

}  // namespace

bool ClientSocket::CreateAbortSignal() {
  abort_ = platform::CreateAbortSignal();
  if (abort_ == nullptr) return false;
  platform::ResetAbortSignal(abort_);
  // Without its signal the receive thread just never parks.
  if (platform::CanWaitForPeerEnd()) resume_ = platform::CreateAbortSignal();
  return true;
}

platform::IoStatus ClientSocket::WaitForPeerEnd() {
  if (resume_ == nullptr) return platform::IoStatus::kFailed;
  return platform::WaitForPeerEnd(socket_, abort_, resume_);
}

void ClientSocket::Resume() {
  if (resume_ != nullptr) platform::SetAbortSignal(resume_);
}

void ClientSocket::Resumed() {
  if (resume_ != nullptr) platform::ResetAbortSignal(resume_);
}

bool ClientSocket::Create(int* error) {
  socket_ = platform::CreateStreamSocket();
  if (socket_ == platform::kInvalidSocket) {
    *error = platform::LastNetError();
    return false;
  }
  return true;
}

bool ClientSocket::SetNoLinger() {
  return platform::SetNoLinger(socket_);
}

bool ClientSocket::TryConnect(const char* host, std::int32_t port) {
  auto begun = std::chrono::steady_clock::now();
  std::uint32_t address = 0;
  const bool dotted = platform::ParseIPv4Address(host, &address);
  // An empty host is not looked up: it goes on with dotted false, skips the connect and fails
  // after the full wait.
  if (!dotted && host[0] != '\0') {
    // Only the low 16 bits count: 65616 becomes port 80.
    return TryConnectByName(host, static_cast<std::uint16_t>(port & 0xFFFF));
  }
  // The steps stop at the first failure. Non-blocking mode comes before the connect, which could
  // otherwise block past its limit.
  bool connected = dotted && platform::SetNonBlocking(socket_) && platform::SetNoLinger(socket_) &&
                   platform::ConnectWithin(
                       socket_, address, static_cast<std::uint16_t>(port & 0xFFFF), kConnectWaitMs);
  if (connected) {
    TuneConnected();
    return true;
  }
  platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  // Counted from the start of the call: a refusal after 20 ms sleeps for the other 480, while an
  // attempt that used up the 500 ms returns at once.
  std::this_thread::sleep_until(begun + std::chrono::milliseconds(kConnectWaitMs));
  return false;
}

bool ClientSocket::TryConnectByName(const char* host, std::uint16_t port) {
  // The socket made ahead is IPv4 only: each address gets one of its own family instead.
  platform::CloseSocket(socket_);
  // Cleared at once, so that when no address connects, Release does not find a handle that is
  // already closed.
  socket_ = platform::kInvalidSocket;
  ResolvedHost resolved;
  if (!ResolveWithin(host, port, kResolveWaitMs, &resolved)) return false;
  // At most four addresses at 500 ms each, after up to 3000 ms of look-up, so the waits add up to
  // about five seconds at worst.
  for (std::size_t i = 0; i < resolved.count; ++i) {
    const platform::SocketAddress& address = resolved.addresses[i];
    platform::SocketHandle candidate = platform::CreateStreamSocketFor(address);
    if (candidate == platform::kInvalidSocket) continue;
    if (platform::SetNonBlocking(candidate) && platform::SetNoLinger(candidate) &&
        platform::ConnectToWithin(candidate, address, kConnectWaitMs)) {
      // Only a connected candidate becomes socket_; the failed ones are closed in this loop.
      socket_ = candidate;
      TuneConnected();
      return true;
    }
    platform::CloseSocket(candidate);
  }
  return false;
}

void ClientSocket::TuneConnected() {
  platform::SetKeepAlive(socket_);
  platform::SetSendBufferBytes(socket_, kSendBufferBytes);
  if (receive_buffer_bytes_ > 0) platform::SetReceiveBufferBytes(socket_, receive_buffer_bytes_);
}

bool ClientSocket::ReadBufferBytes(std::uint32_t* send_bytes, std::uint32_t* receive_bytes) const {
  return platform::ReadBufferBytes(socket_, send_bytes, receive_bytes);
}

void ClientSocket::Abort() {
  // Signal and socket are checked separately, so Abort works when just one of them exists.
  if (abort_ != nullptr) platform::SetAbortSignal(abort_);
  if (socket_ != platform::kInvalidSocket) platform::ShutdownSocket(socket_);
}

void ClientSocket::Release() {
  platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  platform::CloseAbortSignal(abort_);
  abort_ = nullptr;
  platform::CloseAbortSignal(resume_);
  resume_ = nullptr;
}

platform::IoStatus ClientSocket::Send(const std::uint8_t* data, std::uint32_t count,
                                      std::uint32_t* sent, std::uint32_t limit_ms) {
  // A hook gets neither the abort signal nor the limit, so it has to return by itself.
  if (send_hook_ != nullptr) return send_hook_(send_context_, data, count, sent);
  return platform::SocketSend(socket_, abort_, data, count, sent, limit_ms);
}

platform::IoStatus ClientSocket::ReceiveInto(const platform::IoSpan* spans, std::uint32_t count,
                                             std::uint32_t* received, std::uint32_t limit_ms,
                                             const platform::BeforeWait* before_wait) {
  return platform::SocketReceiveScattered(socket_, abort_, spans, count, received, limit_ms,
                                          before_wait);
}

platform::IoStatus ClientSocket::SendAll(const std::uint8_t* data, std::uint32_t count,
                                         std::uint32_t* total, std::uint32_t limit_ms) {
  std::uint32_t sent = 0;
  int zero_sends = 0;
  // The clamp below keeps sent from passing count; otherwise the unsigned count - sent would wrap
  // to a huge size.
  while (sent < count) {
    std::uint32_t n = 0;
    // Each Send gets the full limit_ms again, so a block that goes out in several parts can take
    // longer than limit_ms in all.
    platform::IoStatus status = Send(data + sent, count - sent, &n, limit_ms);
    if (status != platform::IoStatus::kOk) {
      *total = 0;
      return status;
    }
    if (n > count - sent) n = count - sent;  // never trust a count past what was offered
    sent += n;
    // Counted over the whole block and never reset: a peer that keeps taking nothing ends it.
    if (n == 0 && ++zero_sends > kMostZeroSends) break;
  }
  *total = sent;
  // Leaving by the break means sent is below count: if 40 of 100 bytes went out before the sixth
  // empty send, the result is kFailed with a total of 40.
  return sent == count ? platform::IoStatus::kOk : platform::IoStatus::kFailed;
}

}  // namespace halvic
