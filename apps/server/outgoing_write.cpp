#include "server/outgoing_write.h"

#include <algorithm>

#include "protocol/wire.h"

namespace halvic::server {

namespace {
constexpr std::size_t kMaxData = static_cast<std::size_t>(kMaxFragmentLength);

std::size_t FragmentsOf(std::size_t length) {
  return length == 0 ? 1 : (length + kMaxData - 1) / kMaxData;
}
}  // namespace

void OutgoingWrite::Clear() {
  bytes_.clear();
  pieces_.clear();
  iov_.clear();
  at_ = 0;
}

bool OutgoingWrite::FitsFrame(std::size_t length) const {
  // Each fragment goes out as its header and its data, the batch end as a header alone.
  return 2 * pieces_.size() + 2 * FragmentsOf(length) + 1 <= kMaxPieces;
}

void OutgoingWrite::AddFrame(const std::uint8_t* data, std::size_t length) {
  const std::size_t count = FragmentsOf(length);
  std::size_t done = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t n = std::min(kMaxData, length - done);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + kFragmentHeaderSize);
    std::copy(kMagic.begin(), kMagic.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    bytes_[at + kMagicSize] = MSG_FRAMES;
    bytes_[at + kFragmentCountOffset] = static_cast<std::uint8_t>(count);
    bytes_[at + kFragmentIndexOffset] = static_cast<std::uint8_t>(index);
    WriteLe16(bytes_.data() + at + kFragmentLengthOffset, static_cast<std::uint16_t>(n));
    pieces_.push_back({at, kFragmentHeaderSize, data + done, n});
    done += n;
  }
}

void OutgoingWrite::AddFrameEnd() {
  pieces_.push_back({bytes_.size(), kHeaderSize, nullptr, 0});
  bytes_.insert(bytes_.end(), kMagic.begin(), kMagic.end());
  bytes_.push_back(MSG_FRAME_END);
}

void OutgoingWrite::Seal() {
  // Pointers into bytes_ are taken only now, when it no longer grows.
  iov_.clear();
  at_ = 0;
  if (pieces_.empty()) {
    if (!bytes_.empty()) iov_.push_back({bytes_.data(), bytes_.size()});
    return;
  }
  for (const Piece& piece : pieces_) {
    iov_.push_back({bytes_.data() + piece.header_at, piece.header_size});
    // The kernel only reads through these: the const is dropped for iovec's sake alone.
    if (piece.size > 0) iov_.push_back({const_cast<std::uint8_t*>(piece.data), piece.size});
  }
}

void OutgoingWrite::Advance(std::size_t sent) {
  while (sent > 0 && at_ < iov_.size()) {
    iovec& piece = iov_[at_];
    const std::size_t n = std::min(sent, piece.iov_len);
    piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + n;
    piece.iov_len -= n;
    sent -= n;
    if (piece.iov_len == 0) ++at_;
  }
}

}  // namespace halvic::server
