// A file's bytes mapped read-only into memory, unmapped with the owner. Frames are written to
// the socket straight from these pages: the kernel copies them once, as it would from a buffer
// of our own, and no buffer of our own needs filling first.
#pragma once

#include <sys/mman.h>

#include <algorithm>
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

  // Maps the page tables of [offset, offset + length) in one call ahead of a send, instead of
  // one fault per few pages inside it; a kernel without the call just takes the faults.
  void Prefault(std::uint64_t offset, std::size_t length) const {
    if (data_ == nullptr || length == 0) return;
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t begin = offset / kPage * kPage;
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, size_);
    if (end <= begin) return;
    ::madvise(const_cast<std::uint8_t*>(data_) + begin, static_cast<std::size_t>(end - begin),
              MADV_POPULATE_READ);
  }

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
