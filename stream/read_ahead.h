// The bytes a stream has received but not yet handed to its reader: one ring of fixed capacity,
// allocated once. Frames of any size are merged into it, so a flood of tiny frames costs no
// more memory than one large frame would. Not locked: its owner holds the lock while it moves
// the ends; the bytes themselves may be copied outside it, into the free span by one thread and
// out of the filled span by another, as the two never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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
  // The free bytes after the newest, up to the ring's end; Commit counts those written there.
  std::span<std::uint8_t> FreeSpan();
  void Commit(std::size_t length) { size_ += length; }
  // The oldest bytes, up to the ring's end; Drop them once they are copied out.
  std::span<const std::uint8_t> FilledSpan() const;
  // Forgets up to `length` of the oldest bytes; returns how many.
  std::size_t Drop(std::size_t length);
  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  struct Release {
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t[], Release> bytes_;
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace halvic::stream
