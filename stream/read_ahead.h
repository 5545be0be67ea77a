// The bytes a stream has received but not yet handed to its reader: one ring of fixed capacity,
// allocated once. Frames of any size are merged into it, so a flood of tiny frames costs no
// more memory than one large frame would. Not locked: its owner holds the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace halvic::stream {

class ReadAhead {
 public:
  explicit ReadAhead(std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t room() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }

  // Appends as much of `data` as there is room for; returns how much that was.
  std::size_t Put(const std::uint8_t* data, std::size_t length);
  // Moves up to `length` of the oldest bytes to `out`; returns how many.
  std::size_t Take(std::uint8_t* out, std::size_t length);
  // Forgets up to `length` of the oldest bytes; returns how many.
  std::size_t Drop(std::size_t length);
  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace halvic::stream
