// Sockets on Windows: Windows Sockets 2.2, an overlapped socket in non-blocking mode, and
// overlapped sends and receives whose waits also watch a socket-layer event that stands for the
// abort signal.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>
// winsock2.h first: windows.h would otherwise bring the old socket header.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net.h"

namespace halvic::platform {

struct AbortSignal {
  WSAEVENT event;
};

namespace {

// The code LastNetError gives, kept apart from WSAGetLastError, which any later call of the
// system may change (and which WSAStartup does not set at all).
thread_local int last_error = 0;

bool Fail(int code) {
  last_error = code;
  return false;
}

IoStatus Failed(int code) {
  last_error = code;
  return IoStatus::kFailed;
}

SOCKET ToSocket(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// Waits for an overlapped operation begun with `result` (the WSASend or WSARecv result). Every
// path leaves the operation finished, so the record and the buffer may go away afterwards.
IoStatus FinishOverlapped(SOCKET socket, AbortSignal* abort, WSAOVERLAPPED* overlapped, int result,
                          DWORD* count, std::uint32_t limit_ms) {
  if (result == 0) return IoStatus::kOk;
  if (WSAGetLastError() != WSA_IO_PENDING) return Failed(WSAGetLastError());
  WSAEVENT events[2] = {abort->event, overlapped->hEvent};
  DWORD waited = WSAWaitForMultipleEvents(2, events, FALSE,
                                          limit_ms == kInfinite ? WSA_INFINITE : limit_ms, FALSE);
  DWORD flags = 0;
  if (waited == WSA_WAIT_EVENT_0 + 1) {
    return WSAGetOverlappedResult(socket, overlapped, count, FALSE, &flags)
               ? IoStatus::kOk
               : Failed(WSAGetLastError());
  }
  // The operation is still pending: cancel it and wait for it to finish before its record
  // goes out of scope.
  CancelIoEx(reinterpret_cast<HANDLE>(socket), overlapped);
  // It may have completed before the cancel took hold: its bytes have moved then, and calling
  // it timed out would lose them (or have a sender send them twice).
  if (WSAGetOverlappedResult(socket, overlapped, count, TRUE, &flags)) return IoStatus::kOk;
  if (waited == WSA_WAIT_EVENT_0) return IoStatus::kAborted;
  if (waited == WSA_WAIT_TIMEOUT) return IoStatus::kTimedOut;
  return Failed(WSAGetLastError());
}

}  // namespace

int LastNetError() {
  return last_error;
}

// Windows Sockets counts its starts: each successful WSAStartup needs its own WSACleanup.
NetworkStart AcquireNetwork() {
  WSADATA data{};
  int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) {
    Fail(result);
    return NetworkStart::kFailed;
  }
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != LOBYTE(data.wVersion)) {
    WSACleanup();
    return NetworkStart::kOtherVersion;
  }
  return NetworkStart::kReady;
}

void ReleaseNetwork() {
  WSACleanup();
}

bool ReadLocalHostName(char* buffer, std::size_t size) {
  if (size == 0) return Fail(WSAEFAULT);
  if (gethostname(buffer, static_cast<int>(size)) != 0) return Fail(WSAGetLastError());
  buffer[size - 1] = '\0';
  return true;
}

bool ResolveHostName(const char* name) {
  return gethostbyname(name) != nullptr || Fail(WSAGetLastError());
}

bool ResolveHost(const char* host, std::uint16_t port, bool numeric_only, SocketAddress* out,
                 std::size_t capacity, std::size_t* count) {
  *count = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host, service, &hints, &found);
  if (result != 0) return Fail(result);
  for (const addrinfo* entry = found; entry != nullptr && *count < capacity;
       entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof out->bytes) continue;
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    SocketAddress& address = out[(*count)++];
    std::memcpy(address.bytes, entry->ai_addr, entry->ai_addrlen);
    address.size = static_cast<std::uint32_t>(entry->ai_addrlen);
  }
  freeaddrinfo(found);
  return *count > 0 || Fail(WSAHOST_NOT_FOUND);
}

bool ParseIPv4Address(const char* text, std::uint32_t* address) {
  unsigned long value = inet_addr(text);
  if (value == INADDR_NONE) return Fail(WSAEINVAL);
  *address = static_cast<std::uint32_t>(value);
  return true;
}

AbortSignal* CreateAbortSignal() {
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    Fail(WSAGetLastError());
    return nullptr;
  }
  auto* signal = new (std::nothrow) AbortSignal{event};
  if (signal == nullptr) {
    WSACloseEvent(event);
    Fail(WSA_NOT_ENOUGH_MEMORY);
  }
  return signal;
}

void SetAbortSignal(AbortSignal* signal) {
  WSASetEvent(signal->event);
}

void ResetAbortSignal(AbortSignal* signal) {
  WSAResetEvent(signal->event);
}

void CloseAbortSignal(AbortSignal* signal) {
  if (signal == nullptr) return;
  WSACloseEvent(signal->event);
  delete signal;
}

namespace {

SocketHandle CreateSocketOf(int family) {
  SOCKET socket = WSASocketA(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (socket == INVALID_SOCKET) {
    Fail(WSAGetLastError());
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(socket);
}

int FamilyOf(const SocketAddress& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes, std::min<std::size_t>(address.size, sizeof storage));
  return storage.ss_family;
}

}  // namespace

SocketHandle CreateStreamSocket() {
  return CreateSocketOf(AF_INET);
}

SocketHandle CreateStreamSocketFor(const SocketAddress& address) {
  return CreateSocketOf(FamilyOf(address));
}

bool SetNoLinger(SocketHandle socket) {
  DWORD value = 0;
  return setsockopt(ToSocket(socket), SOL_SOCKET, SO_DONTLINGER,
                    reinterpret_cast<const char*>(&value), sizeof value) == 0 ||
         Fail(WSAGetLastError());
}

bool SetKeepAlive(SocketHandle socket) {
  // Probes begin after 5 s of silence, one every 1.5 s; Windows gives up after ten
  // unanswered ones.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = 5000;
  values.keepaliveinterval = 1500;
  DWORD returned = 0;
  return WSAIoctl(ToSocket(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                  &returned, nullptr, nullptr) == 0 ||
         Fail(WSAGetLastError());
}

bool SetSendBufferBytes(SocketHandle socket, std::uint32_t bytes) {
  const int value = static_cast<int>(bytes);
  return setsockopt(ToSocket(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0 ||
         Fail(WSAGetLastError());
}

bool SetReceiveBufferBytes(SocketHandle socket, std::uint32_t bytes) {
  const int value = static_cast<int>(bytes);
  return setsockopt(ToSocket(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0 ||
         Fail(WSAGetLastError());
}

bool ReadBufferBytes(SocketHandle socket, std::uint32_t* send_bytes, std::uint32_t* receive_bytes) {
  int send_value = 0;
  int receive_value = 0;
  int send_size = sizeof send_value;
  int receive_size = sizeof receive_value;
  if (getsockopt(ToSocket(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&send_value),
                 &send_size) != 0 ||
      getsockopt(ToSocket(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&receive_value),
                 &receive_size) != 0) {
    return Fail(WSAGetLastError());
  }
  *send_bytes = static_cast<std::uint32_t>(send_value);
  *receive_bytes = static_cast<std::uint32_t>(receive_value);
  return true;
}

bool SetNonBlocking(SocketHandle socket) {
  u_long mode = 1;
  return ioctlsocket(ToSocket(socket), static_cast<long>(FIONBIO), &mode) == 0 ||
         Fail(WSAGetLastError());
}

bool ConnectWithin(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   std::uint32_t limit_ms) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  // On a non-blocking socket this reports that the connection is under way.
  connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = ToSocket(socket);
  timeval limit{static_cast<long>(limit_ms / 1000), static_cast<long>(limit_ms % 1000) * 1000};
  int ready = select(0, nullptr, &writable, nullptr, &limit);
  if (ready < 0) return Fail(WSAGetLastError());
  if (ready == 0) return Fail(WSAETIMEDOUT);
  // Windows reports a failed connection in the error set only; the check below also guards
  // against socket layers that report it as writable.
  int error = 0;
  int length = sizeof error;
  if (getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return Fail(WSAGetLastError());
  }
  return error == 0 || Fail(error);
}

bool ConnectToWithin(SocketHandle socket, const SocketAddress& address, std::uint32_t limit_ms) {
  sockaddr_storage target{};
  if (address.size > sizeof target) return Fail(WSAEINVAL);
  std::memcpy(&target, address.bytes, address.size);
  if (connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&target),
              static_cast<int>(address.size)) == 0) {
    return true;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Fail(WSAGetLastError());
  // Windows reports a refusal in the error set alone: watched too, so it ends the wait.
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = ToSocket(socket);
  fd_set failed = writable;
  timeval limit{static_cast<long>(limit_ms / 1000), static_cast<long>(limit_ms % 1000) * 1000};
  int ready = select(0, nullptr, &writable, &failed, &limit);
  if (ready < 0) return Fail(WSAGetLastError());
  if (ready == 0) return Fail(WSAETIMEDOUT);
  int error = 0;
  int length = sizeof error;
  if (getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return Fail(WSAGetLastError());
  }
  if (error != 0) return Fail(error);
  return writable.fd_count == 1 || Fail(WSAECONNREFUSED);
}

void ShutdownSocket(SocketHandle socket) {
  shutdown(ToSocket(socket), SD_BOTH);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) closesocket(ToSocket(socket));
}

IoStatus SocketSend(SocketHandle socket, AbortSignal* abort, const std::uint8_t* data,
                    std::uint32_t count, std::uint32_t* sent, std::uint32_t limit_ms) {
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return Failed(WSAGetLastError());
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = event;
  WSABUF buffer{count, reinterpret_cast<char*>(const_cast<std::uint8_t*>(data))};
  DWORD done = 0;
  int result = WSASend(ToSocket(socket), &buffer, 1, &done, 0, &overlapped, nullptr);
  IoStatus status = FinishOverlapped(ToSocket(socket), abort, &overlapped, result, &done, limit_ms);
  WSACloseEvent(event);
  if (status == IoStatus::kOk) *sent = done;
  return status;
}

IoStatus SocketReceiveScattered(SocketHandle socket, AbortSignal* abort, const IoSpan* spans,
                                std::uint32_t count, std::uint32_t* received,
                                std::uint32_t limit_ms, const BeforeWait* before_wait) {
  if (count > kMostIoSpans) count = kMostIoSpans;
  WSABUF descriptors[kMostIoSpans];
  for (std::uint32_t i = 0; i < count; ++i) {
    descriptors[i] = {spans[i].size, reinterpret_cast<char*>(spans[i].data)};
  }
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return Failed(WSAGetLastError());
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD done = 0;
  DWORD flags = 0;
  int result = WSARecv(ToSocket(socket), descriptors, count, &done, &flags, &overlapped, nullptr);
  if (result != 0 && WSAGetLastError() == WSA_IO_PENDING && before_wait != nullptr) {
    before_wait->call(before_wait->context);
    WSASetLastError(WSA_IO_PENDING);  // the call may have changed it, and the wait reads it
  }
  IoStatus status = FinishOverlapped(ToSocket(socket), abort, &overlapped, result, &done, limit_ms);
  WSACloseEvent(event);
  if (status == IoStatus::kOk) *received = done;
  return status;
}

// A wait for the peer's end alone would need the socket's events selected, which the
// overlapped receives here do not combine with: the receive thread keeps waiting in its receive.
bool CanWaitForPeerEnd() {
  return false;
}

IoStatus WaitForPeerEnd(SocketHandle, AbortSignal*, AbortSignal*) {
  return IoStatus::kFailed;
}

}  // namespace halvic::platform
