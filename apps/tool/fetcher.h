// A whole stream fetched through the stream API (halvic_stream.h), by its public interface only:
// open, an optional seek to a frame, then reads until the stream's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvic::tool {

struct FetchOptions {
  std::string uri;
  std::optional<std::uint32_t> seek;  // a frame index; past the last frame is the end
  // The stream's bytes, in order, on the fetching thread; returning false stops the fetch.
  std::function<bool(const unsigned char* data, std::size_t length)> sink;
  // Called about every `progress_every` with the totals so far.
  std::function<void(std::uint64_t bytes, std::uint64_t frames)> progress;
  std::chrono::milliseconds progress_every{100};
  // No data for this long counts as a broken stream.
  std::chrono::milliseconds stall_timeout{15000};
};

struct FetchResult {
  // The library's result code of the step that failed, 0 when the stream arrived whole (or
  // the sink stopped it).
  int code = 0;
  // Empty on success; otherwise what went wrong, in words.
  std::string error;
  std::string info;                // the stream's detail text (GBK, as the server sent it)
  std::int64_t seek_reached = -1;  // the frame the seek landed on
  std::uint64_t seek_offset = 0;   // and its byte offset
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t batches = 0;
  std::uint64_t reconnects = 0;
  std::chrono::steady_clock::duration elapsed{};
  // The stream was opened (a failure came after that: the seek or a read).
  bool opened = false;
  // The stream was open when the connection broke or went silent.
  bool broken = false;
  // The sink asked to stop.
  bool stopped = false;
  bool ok() const { return error.empty(); }
};

FetchResult Fetch(const FetchOptions& options);

// A numeric field of a stream information text ("size=1234"); nothing when it is missing.
std::optional<std::uint64_t> DetailField(const std::string& detail, const std::string& name);

}  // namespace halvic::tool
