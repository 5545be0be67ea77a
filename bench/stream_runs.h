// The stream API's side of the measurements, through halvic_stream.h only.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Opens `uri` and reads it to its end with reads of `read_size` bytes into one buffer that is
// never looked at: frame data bytes, or throws.
std::uint64_t StreamFetch(const std::string& uri, std::uint32_t read_size);

}  // namespace bench
