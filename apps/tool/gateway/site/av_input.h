// A libavformat demuxer reading through a ByteSource: the film's bytes come from the library like
// every other read, never from a URL that FFmpeg would open itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tool/gateway/site/byte_source.h"

struct AVFormatContext;
struct AVIOContext;

namespace halvic::gateway::site {

struct ProbeLimits {
  std::int64_t probe_bytes = 2 * 1024 * 1024;
  std::int64_t analyze_us = 3'000'000;
  // Packets as the container holds them, no parser splitting them into frames (and no time
  // filled in): for MPEG-TS, whose packets are whole frames flagged by their random access
  // indicator, a scan several times faster.
  bool container_packets = false;
};

class AvInput {
 public:
  // Opens and probes the container; nullptr with `*error` set when it is none FFmpeg knows.
  static std::unique_ptr<AvInput> Open(std::unique_ptr<ByteSource> source, ProbeLimits limits,
                                       std::string* error);
  ~AvInput();
  AvInput(const AvInput&) = delete;
  AvInput& operator=(const AvInput&) = delete;

  AVFormatContext* format() const { return format_; }
  // Closes the demuxer and hands back the source, to be opened again.
  static std::unique_ptr<ByteSource> Close(std::unique_ptr<AvInput> input);
  ByteSource& source() const { return *source_; }
  // Called with the bytes of every read from now on, and their offset in the film.
  using ReadWatch = std::function<void(std::int64_t offset, const std::uint8_t* data, int size)>;
  void WatchReads(ReadWatch watch) { watch_ = std::move(watch); }

  // The source's last failure (a library result code), 0 when none: a read error must not be
  // mistaken for the film's end.
  std::int32_t source_error() const { return source_error_; }

 private:
  explicit AvInput(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}
  static int ReadPacket(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t SeekTo(void* opaque, std::int64_t offset, int whence);

  std::unique_ptr<ByteSource> source_;
  std::int64_t position_ = 0;
  std::int32_t source_error_ = 0;
  ReadWatch watch_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// FFmpeg's text for an error code.
std::string AvErrorText(int code);

}  // namespace halvic::gateway::site
