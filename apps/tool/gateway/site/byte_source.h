// Where the site's demuxers read a film's bytes from: the stream API over the server in the
// gateway, a local file in tests. Blocking, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace halvic::gateway::site {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes at the position; 0 only at the end. A library result code on failure.
  virtual std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* got) = 0;
  virtual std::int32_t Seek(std::uint64_t offset) = 0;
  // The size in bytes, -1 when unknown.
  virtual std::int64_t Size() const = 0;
};

// Opens the film at `path` (the server's path); nullptr with *result set when it cannot.
class SourceOpener {
 public:
  virtual ~SourceOpener() = default;
  virtual std::unique_ptr<ByteSource> Open(const std::string& path, std::int32_t* result) = 0;
};

}  // namespace halvic::gateway::site
