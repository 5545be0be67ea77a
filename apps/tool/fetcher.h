// A whole stream fetched through the client library, by its public interface only: query,
// open, an optional seek, then batches of frames until the server sends an empty one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvic::tool {

struct FetchOptions {
  std::string uri;
  std::optional<std::uint32_t> seek;  // a frame index
  // Every frame's bytes, in order; runs on the library's delivery thread.
  std::function<void(const unsigned char* data, std::size_t length)> sink;
  // Called on the fetching thread about every `progress_every` with the totals so far.
  std::function<void(std::uint64_t bytes, std::uint64_t frames)> progress;
  std::chrono::milliseconds progress_every{100};
  // No frame for this long while a batch is due counts as a failure.
  std::chrono::milliseconds stall_timeout{15000};
};

struct FetchResult {
  // The library's result code of the step that failed, 0 when the stream arrived whole.
  int code = 0;
  // Empty on success; otherwise what went wrong, in words.
  std::string error;
  std::string info;  // the stream's detail text
  std::int32_t seek_reached = -1;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::chrono::steady_clock::duration elapsed{};
  // The stream was open and frames were due when the connection broke or went silent.
  bool broken = false;
  bool ok() const { return error.empty(); }
};

FetchResult Fetch(const FetchOptions& options);

}  // namespace halvic::tool
