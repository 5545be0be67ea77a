// What a stream needs from its information text ("format=MPEG-TS size=... frame_size=..."):
// the size in bytes and the bytes per frame, each only where the text gives it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvic::stream {

struct DetailFields {
  std::optional<std::uint64_t> size;
  // Only when positive: a frame size of 0 maps no byte offset to a frame.
  std::optional<std::uint64_t> frame_size;
};

// Words are separated by spaces, in any order; unknown keys are ignored. A value that is not a
// plain decimal number, or that reaches the end of a text cut at the library's 259 bytes (it
// may have lost digits there), is left out.
DetailFields ReadDetailFields(std::string_view text);

}  // namespace halvic::stream
