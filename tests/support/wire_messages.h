// Server messages as bytes, for tests. Bytes are held in std::string so that cases read as
// text and join with +.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvic.h"

namespace halvic::test {

inline std::string Magic() {
  return "Phyde";
}

// Magic and type only.
inline std::string HeaderOnly(std::uint8_t type) {
  return Magic() + static_cast<char>(type);
}

inline std::string Le16(std::uint16_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// One fragment of a MSG_FRAMES (4) or MSG_SEEK (5) message.
inline std::string Fragment(std::uint8_t type, std::uint8_t count, std::uint8_t index,
                            std::string_view data) {
  return HeaderOnly(type) + static_cast<char>(count) + static_cast<char>(index) +
         Le16(static_cast<std::uint16_t>(data.size())) + std::string(data);
}

// A fragment header with a length that need not match any data.
inline std::string FragmentHeader(std::uint8_t type, std::uint8_t count, std::uint8_t index,
                                  std::uint16_t length) {
  return HeaderOnly(type) + static_cast<char>(count) + static_cast<char>(index) + Le16(length);
}

// A file-information reply; the two bytes after the type are not read by the client.
inline std::string FileInfo(std::string_view text, std::string_view skipped = "\xAA\x55") {
  return HeaderOnly(1) + std::string(skipped.substr(0, 2)) +
         Le16(static_cast<std::uint16_t>(text.size())) + std::string(text);
}

// A record's expected bytes: the type byte, then its data.
inline std::string Record(std::uint8_t type, std::string_view data = {}) {
  return static_cast<char>(type) + std::string(data);
}

inline std::string FrameEndRecord() {
  return Record(4, HALVIC_FRAME_END_TEXT);
}

inline const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace halvic::test
