// The four requests the client sends, as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvic {

// Requests are built in a 260-byte buffer: six header bytes, at most 253 path bytes and room
// for a terminator that is never sent.
inline constexpr std::size_t kRequestBufferSize = 260;
inline constexpr std::size_t kMaxRequestPath = 253;
inline constexpr std::size_t kSeekRequestSize = 16;

struct Request {
  std::array<std::uint8_t, kRequestBufferSize> bytes;
  std::uint32_t size = 0;

  const std::uint8_t* data() const noexcept { return bytes.data(); }
};

// "Phyde", 0x01 and the path. A path ends at its first NUL, as a C text would; one of more than
// 253 bytes gives no request.
std::optional<Request> BuildFileInfoRequest(std::string_view path) noexcept;

// "Phyde", 0x02 and the path, with the same limits.
std::optional<Request> BuildOpenRequest(std::string_view path) noexcept;

// "Phyde", 0x04: always 6 bytes.
Request BuildNextFramesRequest() noexcept;

// "Phyde", 0x05 and the position as ten zero-padded decimal digits: always 16 bytes.
Request BuildSeekRequest(std::uint32_t position) noexcept;

}  // namespace halvic
