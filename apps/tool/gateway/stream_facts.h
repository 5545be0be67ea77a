// What the gateway needs from a stream's detail text: its size, frame size and media type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvic::gateway {

struct StreamFacts {
  std::optional<std::uint64_t> size;
  // Only with a size: byte offsets map to frames only when both are known.
  std::optional<std::uint64_t> frame_size;
  std::string content_type;
  // `mtime=` (seconds since 1970, UTC), when the server says when the file last changed.
  std::optional<std::int64_t> modified;
  bool SeeksByBytes() const { return size.has_value() && frame_size.has_value(); }
};

// Reads `format=`, `size=`, `frame_size=` and `mtime=` from the detail text (space-separated
// key=value words, in any order). A number that does not parse, is zero where zero makes no sense,
// or may have been cut off by the reply's 259-byte limit is left out. The media type comes from the
// format, else from the path's extension, else it is application/octet-stream.
StreamFacts ReadStreamFacts(std::string_view detail, std::string_view path);

// The media type for a file name's extension; empty when the extension is not a known one.
std::string_view TypeForExtension(std::string_view path);

}  // namespace halvic::gateway
