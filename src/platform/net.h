// The sockets and the waits that combine with them: everything the transport needs from the
// operating system's network layer, behind one small contract.
//
// Errors, the same for every function here: nothing throws, and a call that can fail says so by
// its result (false, kInvalidSocket, nullptr, NetworkStart::kFailed, IoStatus::kFailed). The
// system's code for that failure is then LastNetError() on the same thread, until the next
// failure there. A wait ended by its abort signal or its time limit is no failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvic::platform {

// An open TCP socket; kInvalidSocket is no socket.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// A signal that stays set until it is reset, and ends every socket wait given it. Opaque.
struct AbortSignal;

// Time limit for the socket waits meaning "no limit".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class IoStatus {
  kOk,        // the operation completed; the count says how much moved (0 on a receive: closed)
  kFailed,    // the socket layer reported an error
  kAborted,   // the abort signal ended the wait first
  kTimedOut,  // the time limit ran out first
};

// The system's code for the last failure of a call here on this thread (see above).
int LastNetError();

enum class NetworkStart {
  kReady,         // the network layer may be used until the balancing ReleaseNetwork
  kFailed,        // it could not be readied; the code is in LastNetError
  kOtherVersion,  // it exists but not in the version this backend is written for
};

// Readies the system's network layer for this process. Calls nest: each kReady is balanced by
// one ReleaseNetwork, and the layer stays ready until the last of them. The other results hold
// nothing. Where the system needs no such step, this is always kReady and does nothing.
NetworkStart AcquireNetwork();
void ReleaseNetwork();

// Reads the local host's name, with its terminator. False when it cannot be read.
bool ReadLocalHostName(char* buffer, std::size_t size);

// Looks the given host name up. False when it does not resolve.
bool ResolveHostName(const char* name);

// A dotted IPv4 address text as an address in network byte order. False for anything else,
// host names included: names are never looked up here.
bool ParseIPv4Address(const char* text, std::uint32_t* address);

// One address a host name resolved to, as the socket layer takes it (IPv4 or IPv6). Opaque.
struct SocketAddress {
  alignas(8) std::uint8_t bytes[28];  // room for the largest, an IPv6 address
  std::uint32_t size;
};

// Looks host up for a TCP connection to port: a name, or an IPv4 or IPv6 address text (an IPv6
// one without brackets). Fills out with at most capacity addresses in the order the system
// prefers them and sets *count. With numeric_only, names are refused without asking anyone, so
// the call never waits; otherwise it waits as long as the system's resolver does. False when
// nothing was found, with the resolver's own code in LastNetError.
bool ResolveHost(const char* host, std::uint16_t port, bool numeric_only, SocketAddress* out,
                 std::size_t capacity, std::size_t* count);

// A new abort signal, not set; nullptr when it cannot be made.
AbortSignal* CreateAbortSignal();
void SetAbortSignal(AbortSignal* signal);
void ResetAbortSignal(AbortSignal* signal);
void CloseAbortSignal(AbortSignal* signal);

// A TCP socket over IPv4, ready for the send and receive waits below; kInvalidSocket when it
// cannot be made.
SocketHandle CreateStreamSocket();

// A TCP socket of the address's family (IPv4 or IPv6), otherwise as CreateStreamSocket.
SocketHandle CreateStreamSocketFor(const SocketAddress& address);

// Closing without lingering: a close never blocks on unsent data.
bool SetNoLinger(SocketHandle socket);
bool SetNonBlocking(SocketHandle socket);

// TCP keep-alive tuned so that a peer that vanished (its host or its network gone) is found
// out in about 20 s of silence, and, where the system has it, a limit of about as long on
// data the peer never acknowledges. The connection then fails like one that was reset.
bool SetKeepAlive(SocketHandle socket);

// Sets the system's send buffer for the socket to about `bytes` (the system may round it up),
// in place of the size it would grow to on its own.
bool SetSendBufferBytes(SocketHandle socket, std::uint32_t bytes);

// The same for the system's receive buffer, in place of the size its own tuning would grow it
// to: what the connection may hold in the system while its reader is behind.
bool SetReceiveBufferBytes(SocketHandle socket, std::uint32_t bytes);

// The sizes of the socket's send and receive buffers as the system reports them (where it keeps
// room for its own bookkeeping, as Linux does, about twice the size asked for).
bool ReadBufferBytes(SocketHandle socket, std::uint32_t* send_bytes, std::uint32_t* receive_bytes);

// Begins connecting to the address and port (both in host byte order for the port, network
// order for the address) and waits at most limit_ms for the connection to be made. True only
// for an established connection. A refusal may end the wait early; a limit that runs out is a
// failure here, with the system's code for a connection attempt that timed out.
bool ConnectWithin(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   std::uint32_t limit_ms);

// Connects to a resolved address as ConnectWithin does, except that a refusal ends the wait
// as soon as the socket layer reports it, everywhere.
bool ConnectToWithin(SocketHandle socket, const SocketAddress& address, std::uint32_t limit_ms);

// Ends both directions of the connection at once, so the peer sees the close now. The handle
// stays valid: threads still waiting on it finish normally before it is closed.
void ShutdownSocket(SocketHandle socket);

// Closes the handle. Nothing may still wait on it.
void CloseSocket(SocketHandle socket);

// Sends up to count bytes, waiting until the socket takes some, the abort signal is set or the
// limit runs out. On kOk *sent holds the count taken (possibly fewer than count). No signal
// is ever raised for a closed connection. No operation outlives the call.
IoStatus SocketSend(SocketHandle socket, AbortSignal* abort, const std::uint8_t* data,
                    std::uint32_t count, std::uint32_t* sent, std::uint32_t limit_ms);

// One buffer of a scattered receive.
struct IoSpan {
  std::uint8_t* data;
  std::uint32_t size;
};

// The most buffers one scattered receive fills.
inline constexpr std::uint32_t kMostIoSpans = 64;

// Called by a receive that finds no bytes waiting, once, before it begins to wait for them.
struct BeforeWait {
  void (*call)(void* context);
  void* context;
};

// Receives into the buffers in turn (at most kMostIoSpans of them), as much as is there up to
// their total size, in one call to the system; waits as SocketSend does. On kOk *received
// holds the count over all buffers; 0 means the peer closed the connection. `before_wait`, when
// given, is called when the receive has to wait (not when bytes or an abort were there).
IoStatus SocketReceiveScattered(SocketHandle socket, AbortSignal* abort, const IoSpan* spans,
                                std::uint32_t count, std::uint32_t* received,
                                std::uint32_t limit_ms, const BeforeWait* before_wait = nullptr);

// Waits, with no time limit, until the peer ends the connection or it fails, or until either
// signal is set: kAborted for `abort`, kOk otherwise (the socket then tells which by the next
// receive). Bytes arriving do not end the wait: the receives of another thread take them. Where
// the system cannot wait so, kFailed at once (CanWaitForPeerEnd says so ahead).
IoStatus WaitForPeerEnd(SocketHandle socket, AbortSignal* abort, AbortSignal* resume);
bool CanWaitForPeerEnd();

// Receives up to size bytes, waiting as SocketSend does. On kOk *received holds the count; 0
// means the peer closed the connection.
inline IoStatus SocketReceive(SocketHandle socket, AbortSignal* abort, std::uint8_t* buffer,
                              std::uint32_t size, std::uint32_t* received, std::uint32_t limit_ms) {
  const IoSpan span{buffer, size};
  return SocketReceiveScattered(socket, abort, &span, 1, received, limit_ms);
}

}  // namespace halvic::platform
