// A blocking TCP connection to 127.0.0.1 (or another numeric address) whose every wait is bounded,
// and the bytes of the client's requests: the wire spoken past the client library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvic::raw {

class LoopbackSocket {
 public:
  // Connected to 127.0.0.1:`port`, with no delay on sends; every send and receive waits at
  // most `timeout`. Throws std::runtime_error when the connection cannot be made.
  LoopbackSocket(std::uint16_t port, std::chrono::milliseconds timeout);
  // The same to `address`, a dotted IPv4 or an IPv6 address ("::1"), never a name.
  LoopbackSocket(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout);
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  // Every byte, or std::runtime_error when the connection takes them no more.
  void Send(std::string_view bytes);
  // Up to `size` bytes as they come; 0 when the connection ended or broke or the wait ran out.
  std::size_t Receive(void* into, std::size_t size);
  // Exactly `size` bytes; false when the connection ended or broke or a wait ran out first.
  bool ReceiveExactly(void* into, std::size_t size);
  // Reads and drops until the peer closes or resets the connection (true) or a wait runs out.
  bool WaitForClose();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// "Phyde", the type byte and the text.
std::string Request(std::uint8_t type, std::string_view text = {});
// A seek request: the position as ten decimal digits.
std::string SeekRequest(std::uint32_t position);

}  // namespace halvic::raw
