// The one byte range of a request's Range header that the gateway serves, if any.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvic::gateway {

struct RangeChoice {
  enum class Kind {
    kWhole,          // no usable single range: the whole body, 200
    kPart,           // bytes first..last (inclusive) of the body, 206
    kUnsatisfiable,  // 416 with `Content-Range: bytes */size`
  };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

// Reads `header` (the Range header's value) against a body of `size` bytes. Only the `bytes`
// unit with exactly one range is served as a part; a header that does not parse, names another
// unit or holds several ranges gets the whole body, which the HTTP rules allow.
RangeChoice ChooseRange(std::string_view header, std::uint64_t size);

}  // namespace halvic::gateway
