// The least a pull reader built on the callback API pays, as a measure for the stream API.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Opens `uri` and reads it to its end the way any pull reader on halvic.h must, with nothing
// else: the callback copies each frame into a 2 MiB ring (a frame is lent only for the
// callback), and this thread copies the ring out in reads of `read_size` bytes. The two hand
// positions over through atomics, no lock. The reader sleeps only on an empty ring and is woken
// once 256 KiB have come (or at the end), as the stream API's reader is; the callback sleeps
// only on a full ring, until a quarter of it is free. Frame data bytes, or throws.
std::uint64_t RingFetch(const std::string& uri, std::uint32_t read_size);

}  // namespace bench
