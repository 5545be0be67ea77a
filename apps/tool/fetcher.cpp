/*
 * Pulls a stream through the library in one blocking loop and hands each piece to the caller's
 * sink. Fetch opens the stream, keeps its detail text, optionally seeks using the frame size found
 * in that text, then reads until a read yields nothing, fails or the sink refuses. Outcomes are
 * returned in FetchResult rather than thrown, and its flags tell how far the fetch got. Byte
 * totals are counted here, while frames, batches and reconnects come from the stream's own
 * statistics.
 */
#include "tool/fetcher.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "halvic_stream.h"

namespace halvic::tool {

namespace {

constexpr std::size_t kReadSize = 256 * 1024;

// Lets unique_ptr close the stream on every way out of Fetch, including an exception from a
// callback.
struct StreamCloser {
  void operator()(Halvic_Stream* stream) const { Halvic_StreamClose(stream); }
};
using Stream = std::unique_ptr<Halvic_Stream, StreamCloser>;

// Takes the counters the stream keeps into the result.
void TakeStats(const Halvic_Stream* stream, FetchResult& result) {
  Halvic_StreamStats stats{};
  // The size field is filled in before the call, so the library can tell which layout the caller
  // has. If the call fails, the result keeps its earlier counters.
  stats.size = sizeof stats;
  if (Halvic_StreamGetStats(stream, &stats) != ERR_OK) return;
  result.frames = stats.frames;
  result.batches = stats.batches;
  result.reconnects = stats.reconnects;
}

// Moves to the start of frame `frame`, or to the end when the stream has fewer frames.
bool SeekToFrame(Halvic_Stream* stream, std::uint32_t frame, FetchResult& result) {
  const auto frame_size = DetailField(result.info, "frame_size");
  const std::int64_t size = Halvic_StreamSize(stream);
  if (!frame_size || *frame_size == 0 || size < 0) {
    result.code = ERR_INVALID_PARAM;
    result.error = "the stream cannot seek: its information gives no size or frame size";
    return false;
  }
  const std::uint64_t end = static_cast<std::uint64_t>(size);
  // The frame index is widened to 64 bits before multiplying. With size 1000 and frame size 300,
  // frame 2 gives offset 600, while frame 9 gives 2700, cut to 1000.
  const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{frame} * *frame_size, end);
  result.code = Halvic_StreamSeek(stream, offset);
  if (result.code != ERR_OK) {
    // Only a lost or silent connection counts as broken; other seek failures leave the flag clear,
    // and callers use that to tell the two apart.
    result.broken = result.code == ERR_CONNECT || result.code == ERR_TIMEOUT;
    result.error = "the seek to frame " + std::to_string(frame) + " failed";
    return false;
  }
  result.seek_offset = offset;
  // At the end the frame reached is the frame count, as the server clamps it.
  result.seek_reached = static_cast<std::int64_t>(
      offset == end ? (end + *frame_size - 1) / *frame_size : offset / *frame_size);
  return true;
}

}  // namespace

// Accepts a match only at the start of the text or after a space. Looking for "size" in
// "frame_size=188 size=940" skips the match at index 6 and returns 940 from the one at 15.
std::optional<std::uint64_t> DetailField(const std::string& detail, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = detail.find(key); at != std::string::npos; at = detail.find(key, at + 1)) {
    if (at != 0 && detail[at - 1] != ' ') continue;  // "frame_size=" holds "size=" too
    const char* digits = detail.c_str() + at + key.size();
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    // A field without a number ends the search, even if the same name occurs again later.
    if (end == digits) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

FetchResult Fetch(const FetchOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  FetchResult result;
  int32_t code = ERR_OK;
  const auto timeout = static_cast<std::int32_t>(options.stall_timeout.count());
  // A stall timeout of zero or less is passed on as -1.
  Stream stream(Halvic_StreamOpen(options.uri.c_str(), timeout > 0 ? timeout : -1, &code));
  if (!stream) {
    result.code = code != ERR_OK ? code : ERR_CONNECT;
    result.error = "the stream could not be opened";
    return result;
  }
  result.opened = true;
  const char* detail = Halvic_StreamDetail(stream.get());
  result.info = detail != nullptr ? detail : "";
  if (options.seek && !SeekToFrame(stream.get(), *options.seek, result)) {
    result.elapsed = Clock::now() - start;
    return result;
  }

  std::vector<unsigned char> buffer(kReadSize);
  auto last_progress = Clock::now();
  for (;;) {
    std::uint32_t got = 0;
    result.code = Halvic_StreamRead(stream.get(), buffer.data(),
                                    static_cast<std::uint32_t>(buffer.size()), &got);
    if (result.code != ERR_OK) {
      result.broken = true;
      result.error = result.code == ERR_TIMEOUT
                         ? "the server sent nothing for " +
                               std::to_string(options.stall_timeout.count() / 1000) + " s after " +
                               std::to_string(result.bytes) + " bytes"
                         : "the connection to the server broke after " +
                               std::to_string(result.bytes) + " bytes";
      break;
    }
    if (got == 0) break;  // the end of the stream
    // Counted before the sink runs, so the total includes a piece that the sink then refuses.
    result.bytes += got;
    if (options.sink && !options.sink(buffer.data(), got)) {
      // The code stays ERR_OK and the error empty, so callers must look at stopped, not only at
      // ok().
      result.stopped = true;
      break;
    }
    if (options.progress && Clock::now() - last_progress >= options.progress_every) {
      TakeStats(stream.get(), result);
      options.progress(result.bytes, result.frames);
      last_progress = Clock::now();
    }
  }
  TakeStats(stream.get(), result);
  // Reports the final totals whatever the interval, so a short fetch still gets one call.
  if (options.progress) options.progress(result.bytes, result.frames);
  result.elapsed = Clock::now() - start;
  return result;
}

}  // namespace halvic::tool
