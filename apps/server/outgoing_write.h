// One write to a client: a reply, or the next part of a batch. Header bytes are made here; the
// frame data stay where they are (the file's mapped pages) and go out beside their headers in
// one vectored send, so nothing copies a payload byte but the kernel.
#pragma once

#include <sys/uio.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvic::server {

class OutgoingWrite {
 public:
  // Pieces (headers and data) one send takes at most.
  static constexpr std::size_t kMaxPieces = IOV_MAX;

  void Clear();
  // A reply's bytes, sent as they stand; empty when frames are added instead.
  std::vector<std::uint8_t>& reply() { return bytes_; }

  // Whether a frame of `length` bytes, and the batch end after it, still fit in one send.
  bool FitsFrame(std::size_t length) const;
  // One frame: MSG_FRAMES fragments of at most 32767 bytes each; `data` must stay valid until
  // the write is done.
  void AddFrame(const std::uint8_t* data, std::size_t length);
  void AddFrameEnd();

  // Makes the pieces to send from what was added; call once, before the first Pending().
  void Seal();
  bool Done() const { return at_ == iov_.size(); }
  iovec* Pending() { return iov_.data() + at_; }
  std::size_t PendingCount() const { return iov_.size() - at_; }
  // `sent` bytes of the pending pieces went out.
  void Advance(std::size_t sent);

 private:
  struct Piece {
    std::size_t header_at;
    std::size_t header_size;
    const std::uint8_t* data;
    std::size_t size;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Piece> pieces_;
  std::vector<iovec> iov_;
  std::size_t at_ = 0;
};

}  // namespace halvic::server
