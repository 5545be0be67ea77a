// What the element needs from a stream's detail text ("format=MPEG-TS size=... frame_size=..."):
// the container, the size in bytes and the bytes per frame, each only where the text gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvic::gst {

enum class Container { kUnknown, kMpegTs, kMp4, kMpegPs };

struct StreamDetail {
  Container container = Container::kUnknown;
  std::optional<std::uint64_t> size;
  // Present only when positive: a frame size of 0 cannot map a byte offset to a frame.
  std::optional<std::uint64_t> frame_size;
};

// Words are separated by spaces; unknown keys and malformed values are ignored.
StreamDetail ParseStreamDetail(std::string_view text);

// The caps string for a container; null where typefinding has to decide.
const char* ContainerCaps(Container container);

}  // namespace halvic::gst
