// The library's side of each measurement, through the public interface only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Opens `uri` and reads it to its end into a callback that only counts (with `copy_out`, that
// also copies each frame into a 64 KiB host buffer, as a host that keeps the bytes must); the
// next batch is asked for from inside the callback at each end of batch. Frame data bytes, or
// throws.
std::uint64_t LibraryFetch(const std::string& uri, bool copy_out = false);

struct StartTimes {
  double query_ms, open_ms, first_frame_ms;
};
// Query, open and the first frame of a batch asked for right after, on a new client.
StartTimes LibraryStart(const std::string& uri);

// A run of seeks on one new connection: each round trip in microseconds, and the process's
// CPU seconds (every thread) over the first `first` of them and over all.
struct SeekRun {
  std::vector<double> us;
  double first_cpu_s = 0;
  double cpu_s = 0;
};
// SetPos round trips on a new client; `target(i)` is the frame index of the i-th seek, which the
// sender must reach exactly.
SeekRun LibrarySeeks(const std::string& uri, int count, int first, std::uint32_t (*target)(int));
// The same sizes (16-byte request, reply of 10 + digits) over a plain socket.
SeekRun PlainSeeks(std::uint16_t port, const std::string& path, int count, int first,
                   std::uint32_t (*target)(int));

}  // namespace bench
