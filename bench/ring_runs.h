// A pull reader on the callback API cut down to the two copies none can do without, as a
// measure of what the stream API's own machinery costs beyond them.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Opens `uri` and reads it to its end with the copies any pull reader on halvic.h makes, and
// little else: the callback copies each frame into a 2 MiB ring (a frame is lent only for the
// callback), and this thread copies the ring out in reads of `read_size` bytes. The two hand
// positions over through atomics, no lock. The reader sleeps only on an empty ring and is woken
// once 256 KiB have come (or at the end), as the stream API's reader is; the callback sleeps
// only on a full ring, until a quarter of it is free. Frame data bytes, or throws.
std::uint64_t RingFetch(const std::string& uri, std::uint32_t read_size);

}  // namespace bench
