// The most recent bytes of a stream by their offsets, for random access around where the stream
// stands: a demuxer reading a file in pull mode moves back and forth over short distances
// between interleaved tracks, and each of those reads served from here is a new stream saved.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace halvic::gst {

class ReadWindow {
 public:
  // Keeps at least the last `keep` bytes (in whole buffers) once there are that many.
  explicit ReadWindow(std::size_t keep) : keep_(keep) {}
  ~ReadWindow() { Reset(0); }
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  // Holds nothing; the stream stands at `offset`.
  void Reset(std::uint64_t offset);
  // Bytes from begin() to end() are held; the stream continues at end().
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::size_t held() const { return held_; }

  // Takes the stream's next bytes. The oldest buffers beyond `keep` are dropped, but none that
  // holds a byte from `needed` on.
  void Append(GstBuffer* buffer, std::uint64_t needed);

  // A new buffer of the bytes from `offset`, `length` of them, which must lie between begin()
  // and end(), with its offsets set. Inside one held buffer it shares that buffer's memory;
  // across several, their pieces are copied once into one block, which a demuxer maps whole.
  GstBuffer* Take(std::uint64_t offset, std::size_t length) const;

 private:
  struct Piece {
    std::uint64_t offset;
    GstBuffer* buffer;
  };

  const std::size_t keep_;
  std::deque<Piece> pieces_;  // in offset order, each starting where the last one ends
  std::size_t held_ = 0;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace halvic::gst
