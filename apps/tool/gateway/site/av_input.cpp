/*
 * Lets FFmpeg demux a film through a ByteSource by giving it an I/O context whose callbacks read
 * and seek that source. Opening builds the buffer, the I/O context and the format context in that
 * order, then probes the container, during which the callbacks already run. They reach the
 * position, the last source error and the read watch through the opaque pointer, which is the
 * AvInput itself.
 */
#include "tool/gateway/site/av_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "halvic.h"

namespace halvic::gateway::site {

namespace {
// Large reads: each one is a call into the stream API, which answers from its read-ahead.
constexpr int kIoBuffer = 256 * 1024;
}  // namespace

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unique_ptr<AvInput> AvInput::Open(std::unique_ptr<ByteSource> source, ProbeLimits limits,
                                       std::string* error) {
  // The AvInput owns the source from here, so a failed opening destroys the source as well.
  std::unique_ptr<AvInput> input(new AvInput(std::move(source)));
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (buffer == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  input->io_ = avio_alloc_context(buffer, kIoBuffer, 0, input.get(), &AvInput::ReadPacket, nullptr,
                                  &AvInput::SeekTo);
  if (input->io_ == nullptr) {
    // No I/O context holds the buffer yet, so the destructor would not free it.
    av_free(buffer);
    *error = "out of memory";
    return nullptr;
  }
  input->format_ = avformat_alloc_context();
  if (input->format_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  input->format_->pb = input->io_;
  // Marks the I/O context as the caller's, so closing the demuxer leaves `io_` for the destructor
  // to free.
  input->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  input->format_->probesize = limits.probe_bytes;
  input->format_->max_analyze_duration = limits.analyze_us;
  if (limits.container_packets) input->format_->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
  int code = avformat_open_input(&input->format_, nullptr, nullptr, nullptr);
  if (code < 0) {
    // avformat_open_input frees the context on failure.
    input->format_ = nullptr;
    *error = input->source_error_ != 0 ? "the film could not be read from the server"
                                       : "not a container FFmpeg knows: " + AvErrorText(code);
    return nullptr;
  }
  code = avformat_find_stream_info(input->format_, nullptr);
  if (code < 0) {
    *error = "its streams could not be read: " + AvErrorText(code);
    return nullptr;
  }
  return input;
}

std::unique_ptr<ByteSource> AvInput::Close(std::unique_ptr<AvInput> input) {
  // Moved out before the reset, which would otherwise destroy the source too.
  std::unique_ptr<ByteSource> source = std::move(input->source_);
  input.reset();
  return source;
}

AvInput::~AvInput() {
  if (format_ != nullptr) avformat_close_input(&format_);
  if (io_ != nullptr) {
    // Freed through `io_` because FFmpeg may have replaced the buffer allocated at opening;
    // avio_context_free does not free it.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int AvInput::ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<AvInput*>(opaque);
  std::uint32_t got = 0;
  const std::int32_t code = self->source_->Read(buffer, static_cast<std::uint32_t>(size), &got);
  if (code != ERR_OK) {
    self->source_error_ = code;
    return AVERROR(EIO);
  }
  if (got == 0) return AVERROR_EOF;
  // The watch runs before the position advances, so it gets the offset of the block's first byte:
  // after a first read of 1000 bytes, the second is reported at 1000.
  if (self->watch_) self->watch_(self->position_, buffer, static_cast<int>(got));
  self->position_ += got;
  return static_cast<int>(got);
}

std::int64_t AvInput::SeekTo(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<AvInput*>(opaque);
  const std::int64_t size = self->source_->Size();
  // AVSEEK_FORCE is a flag that can be combined with the seek mode, so it is masked off before the
  // comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size >= 0 ? size : AVERROR(ENOSYS);
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += self->position_;
      break;
    case SEEK_END:
      if (size < 0) return AVERROR(ENOSYS);
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  const std::int32_t code = self->source_->Seek(static_cast<std::uint64_t>(offset));
  if (code != ERR_OK) {
    // An offset the source refuses is not recorded, so a demuxer's bad seek does not pass for a
    // failed read.
    if (code != ERR_INVALID_PARAM) self->source_error_ = code;
    return AVERROR(EIO);
  }
  self->position_ = offset;
  return offset;
}

}  // namespace halvic::gateway::site
