// A file's bytes mapped read-only into memory, unmapped with the owner. Frames are written to
// the socket straight from these pages: the kernel copies them once, as it would from a buffer
// of our own, and no buffer of our own needs filling first.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace halvic::server {

class FileMapping {
 public:
  FileMapping() = default;
  // Maps `size` bytes of the open file `fd`; empty when the size is 0 or the map fails.
  FileMapping(int fd, std::size_t size) {
    if (size == 0) return;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return;
    // Streams read a file front to back: let the kernel read ahead far and drop behind.
    ::madvise(at, size, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(at);
    size_ = size;
  }
  FileMapping(FileMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FileMapping& operator=(FileMapping&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { Reset(); }

  // Never read by the server itself: only the kernel reads these pages, in a send, so a file cut
  // short under it fails that send instead of raising SIGBUS.
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  void Reset() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace halvic::server
