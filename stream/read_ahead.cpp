#include "read_ahead.h"

#include <algorithm>
#include <new>

#include "protocol/byte_copy.h"

namespace halvic::stream {

namespace {

// Page-aligned, so that the ring's own offsets decide how its copies fall on pages (see
// protocol/byte_copy.h for what an unlucky offset costs).
constexpr std::align_val_t kAlignment{4096};

}  // namespace

void ReadAhead::Release::operator()(std::uint8_t* bytes) const {
  ::operator delete[](bytes, kAlignment);
}

ReadAhead::ReadAhead(std::size_t capacity)
    : bytes_(static_cast<std::uint8_t*>(::operator new[](capacity, kAlignment))),
      capacity_(capacity) {}

std::size_t ReadAhead::Put(const std::uint8_t* data, std::size_t length) {
  const std::size_t n = std::min(length, room());
  std::size_t tail = head_ + size_;
  if (tail >= capacity_) tail -= capacity_;
  const std::size_t first = std::min(n, capacity_ - tail);
  CopyBytes(bytes_.get() + tail, data, first);
  CopyBytes(bytes_.get(), data + first, n - first);
  size_ += n;
  return n;
}

std::size_t ReadAhead::Take(std::uint8_t* out, std::size_t length) {
  const std::size_t n = std::min(length, size_);
  const std::size_t first = std::min(n, capacity_ - head_);
  CopyBytes(out, bytes_.get() + head_, first);
  CopyBytes(out + first, bytes_.get(), n - first);
  return Drop(n);
}

std::span<std::uint8_t> ReadAhead::FreeSpan() {
  std::size_t tail = head_ + size_;
  if (tail >= capacity_) return {bytes_.get() + (tail - capacity_), capacity_ - size_};
  return {bytes_.get() + tail, capacity_ - tail};
}

std::span<const std::uint8_t> ReadAhead::FilledSpan() const {
  return {bytes_.get() + head_, std::min(size_, capacity_ - head_)};
}

std::size_t ReadAhead::Drop(std::size_t length) {
  const std::size_t n = std::min(length, size_);
  head_ += n;
  if (head_ >= capacity_) head_ -= capacity_;
  // The head stays where it is also when the ring empties: a frame may be being copied into
  // the free span right behind the newest byte.
  size_ -= n;
  return n;
}

}  // namespace halvic::stream
