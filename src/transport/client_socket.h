// One connection's socket and its abort signal, with the waits the transport threads use.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace halvic {

class ClientSocket {
 public:
  // Stands in for the socket send, so a test can script what each send transfers.
  using SendHook = platform::IoStatus (*)(void* context, const std::uint8_t* data,
                                          std::uint32_t count, std::uint32_t* sent);

  // The wait for a connection to be made; a failed attempt also lasts this long, so a refused
  // connection and one that is never answered behave alike everywhere.
  static constexpr std::uint32_t kConnectWaitMs = 500;

  // The system's send buffer for a connection. Requests are a few bytes each; left to itself
  // the system lets the buffer grow to megabytes while a peer does not read, and a host that
  // keeps asking would fill all of it before the send queue's bound ever tells the peer has
  // stopped reading.
  static constexpr std::uint32_t kSendBufferBytes = 64u << 10;

  ClientSocket() = default;
  virtual ~ClientSocket() { Release(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Makes the abort signal, not set (and the resume signal where the system can wait for the
  // peer's end alone). False when the abort signal cannot be made.
  bool CreateAbortSignal();

  // For a receive thread that parks while host threads receive for their commands: waits until
  // the peer ends the connection or it fails, the abort, or Resume (see
  // platform::WaitForPeerEnd); kFailed at once where it cannot (no resume signal).
  platform::IoStatus WaitForPeerEnd();
  bool CanPark() const { return resume_ != nullptr; }
  // Ends the parked wait, now or the next one; Resumed takes the signal back.
  void Resume();
  void Resumed();

  // Makes the socket, ready for the sends and receives below. False with the socket layer's
  // error code in *error.
  bool Create(int* error);

  // Applies the linger setting; its result is for the caller to look at or not.
  bool SetNoLinger();

  // The longest wait for a host name's addresses.
  static constexpr std::uint32_t kResolveWaitMs = 3000;

  // Connects to host at the low 16 bits of port. On failure the socket is closed.
  // A dotted IPv4 address (or an empty host) waits kConnectWaitMs, however it fails. Anything
  // else is resolved (a name, an IPv6 address, bracketed or not) within kResolveWaitMs, and
  // its addresses are tried in turn, each for kConnectWaitMs at most; a refusal moves on at
  // once, and a name that does not resolve fails at once.
  bool TryConnect(const char* host, std::int32_t port);

  // Sets the abort signal and shuts the connection down: every wait, present or future, ends,
  // and the peer sees the close at once. The handles stay until Release.
  void Abort();

  // Closes the socket and the abort signal. Nothing may wait on them any more.
  void Release();

  platform::IoStatus Send(const std::uint8_t* data, std::uint32_t count, std::uint32_t* sent,
                          std::uint32_t limit_ms);
  // One receive into several buffers in turn (see platform::SocketReceiveScattered).
  platform::IoStatus ReceiveInto(const platform::IoSpan* spans, std::uint32_t count,
                                 std::uint32_t* received, std::uint32_t limit_ms,
                                 const platform::BeforeWait* before_wait = nullptr);

  // Sends the whole block, resuming after partial sends. Six sends that transfer nothing end
  // the attempt; it then fails (kFailed) with the bytes sent so far in *total. Any other failure
  // gives its status and a total of 0. A count of 0 succeeds at once.
  platform::IoStatus SendAll(const std::uint8_t* data, std::uint32_t count, std::uint32_t* total,
                             std::uint32_t limit_ms);

  // The system's sizes of the connection's send and receive buffers (platform::ReadBufferBytes).
  bool ReadBufferBytes(std::uint32_t* send_bytes, std::uint32_t* receive_bytes) const;

  // The system's receive buffer for the connections made from now on; 0 (at first) leaves it to
  // the system's own tuning, which grows it to many megabytes for a fast stream.
  void SetReceiveBufferBytes(std::uint32_t bytes) { receive_buffer_bytes_ = bytes; }

  bool HasSendHook() const { return send_hook_ != nullptr; }

  void SetSendHook(SendHook hook, void* context) {
    send_hook_ = hook;
    send_context_ = context;
  }

 private:
  bool TryConnectByName(const char* host, std::uint16_t port);
  // Keep-alive and the send and receive buffers, on a connection just made. Without them the
  // connection still works (only a vanished or stalled peer is found out later): no reason to give
  // it up.
  void TuneConnected();

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  platform::AbortSignal* abort_ = nullptr;
  platform::AbortSignal* resume_ = nullptr;
  SendHook send_hook_ = nullptr;
  void* send_context_ = nullptr;
  std::uint32_t receive_buffer_bytes_ = 0;
};

}  // namespace halvic
