// A film's bytes from the VOD server through the stream API: how the gateway's site reads.
#pragma once

#include <string>

#include "halvic_stream.h"
#include "tool/gateway/site/byte_source.h"

namespace halvic::gateway::site {

// Owns the stream handle it is given and closes it on destruction, which is why copying is
// deleted: two copies would close the same handle twice. The calls pass straight through, so
// result codes and the read position are those of the stream API.
class StreamByteSource final : public ByteSource {
 public:
  explicit StreamByteSource(Halvic_Stream* stream) : stream_(stream) {}
  ~StreamByteSource() override { Halvic_StreamClose(stream_); }
  StreamByteSource(const StreamByteSource&) = delete;
  StreamByteSource& operator=(const StreamByteSource&) = delete;
  std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* got) override {
    return Halvic_StreamRead(stream_, buffer, size, got);
  }
  std::int32_t Seek(std::uint64_t offset) override { return Halvic_StreamSeek(stream_, offset); }
  std::int64_t Size() const override { return Halvic_StreamSize(stream_); }

 private:
  Halvic_Stream* stream_;
};

// Opens `upstream/PATH` (upstream is vodu://host:port).
class StreamSourceOpener final : public SourceOpener {
 public:
  StreamSourceOpener(std::string upstream, std::int32_t timeout_ms)
      : upstream_(std::move(upstream)), timeout_ms_(timeout_ms) {}
  std::unique_ptr<ByteSource> Open(const std::string& path, std::int32_t* result) override {
    const std::string uri = upstream_ + "/" + path;
    Halvic_Stream* stream = Halvic_StreamOpen(uri.c_str(), timeout_ms_, result);
    if (stream == nullptr) return nullptr;
    return std::make_unique<StreamByteSource>(stream);
  }

 private:
  std::string upstream_;
  std::int32_t timeout_ms_;
};

}  // namespace halvic::gateway::site
