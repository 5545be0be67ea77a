// The bytes every message on the wire shares: the magic, the message types, the header layout
// and the little-endian 16-bit lengths. Pure constants and helpers, shared with the reference
// server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvic {

inline constexpr std::array<std::uint8_t, 5> kMagic = {'P', 'h', 'y', 'd', 'e'};
inline constexpr std::size_t kMagicSize = kMagic.size();

// The byte after the magic.
// Header-only, and makes no record: the reader just goes on after it.
inline constexpr std::uint8_t MSG_SILENT = 0;
inline constexpr std::uint8_t MSG_FILE_INFO = 1;
inline constexpr std::uint8_t MSG_OPEN = 2;
// Nothing after it in the same received block is read; at a block's end, the next block is
// dropped whole.
inline constexpr std::uint8_t MSG_DROP_BLOCK = 3;
inline constexpr std::uint8_t MSG_FRAMES = 4;
inline constexpr std::uint8_t MSG_SEEK = 5;
inline constexpr std::uint8_t MSG_FRAME_END = 6;
inline constexpr std::uint8_t MSG_NO_FILE = 7;
inline constexpr std::uint8_t MSG_SERVER_FULL = 9;

// Magic and type.
inline constexpr std::uint32_t kHeaderSize = 6;
// Magic, type, two bytes (fragment count and index, unread in a file-information reply) and the
// 16-bit data length.
inline constexpr std::uint32_t kFragmentHeaderSize = 10;
inline constexpr std::uint32_t kFragmentCountOffset = 6;
inline constexpr std::uint32_t kFragmentIndexOffset = 7;
inline constexpr std::uint32_t kFragmentLengthOffset = 8;
// Lengths are signed 16-bit on the wire; 0 to 32767 are valid.
inline constexpr std::int32_t kMaxFragmentLength = 32767;

// The most one joined message holds, its type byte included.
inline constexpr std::uint32_t kMaxMessageSize = 262144;

// What the end of a batch of frames reaches the host as.
inline constexpr std::array<std::uint8_t, 15> kFrameEndText = {
    'P', 'h', 'y', 'd', 'e', ' ', 'F', 'r', 'a', 'm', 'e', ' ', 'E', 'n', 'd'};

inline constexpr std::int16_t ReadLe16(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

inline constexpr void WriteLe16(std::uint8_t* p, std::uint16_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value & 0xFF);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace halvic
