#include "read_ahead.h"

#include <algorithm>
#include <cstring>

namespace halvic::stream {

ReadAhead::ReadAhead(std::size_t capacity)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

std::size_t ReadAhead::Put(const std::uint8_t* data, std::size_t length) {
  const std::size_t n = std::min(length, room());
  std::size_t tail = head_ + size_;
  if (tail >= capacity_) tail -= capacity_;
  const std::size_t first = std::min(n, capacity_ - tail);
  std::memcpy(bytes_.get() + tail, data, first);
  std::memcpy(bytes_.get(), data + first, n - first);
  size_ += n;
  return n;
}

std::size_t ReadAhead::Take(std::uint8_t* out, std::size_t length) {
  const std::size_t n = std::min(length, size_);
  const std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out, bytes_.get() + head_, first);
  std::memcpy(out + first, bytes_.get(), n - first);
  return Drop(n);
}

std::size_t ReadAhead::Drop(std::size_t length) {
  const std::size_t n = std::min(length, size_);
  head_ += n;
  if (head_ >= capacity_) head_ -= capacity_;
  size_ -= n;
  if (size_ == 0) head_ = 0;  // keeps the next frames in one piece where they fit
  return n;
}

}  // namespace halvic::stream
