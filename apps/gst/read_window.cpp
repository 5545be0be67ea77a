/*
 * Holds a contiguous run of stream bytes as a queue of buffers it owns. Append assumes each buffer
 * continues at end_, so Reset must come first whenever the stream is moved; Take hands out ranges
 * that lie inside the window.
 */
#include "read_window.h"

#include <algorithm>

namespace halvic::gst {

void ReadWindow::Reset(std::uint64_t offset) {
  for (const Piece& piece : pieces_) gst_buffer_unref(piece.buffer);
  pieces_.clear();
  held_ = 0;
  begin_ = end_ = offset;
}

void ReadWindow::Append(GstBuffer* buffer, std::uint64_t needed) {
  const std::size_t size = gst_buffer_get_size(buffer);
  if (size == 0) {
    gst_buffer_unref(buffer);
    return;
  }
  pieces_.push_back({end_, buffer});
  end_ += size;
  held_ += size;
  // The oldest piece goes only if keep_ bytes remain without it and it ends by `needed`: with
  // keep_ 100 and three pieces of 60, one goes and 120 stay.
  while (pieces_.size() > 1) {
    const Piece& oldest = pieces_.front();
    const std::size_t oldest_size = gst_buffer_get_size(oldest.buffer);
    if (held_ - oldest_size < keep_ || oldest.offset + oldest_size > needed) break;
    held_ -= oldest_size;
    gst_buffer_unref(oldest.buffer);
    pieces_.pop_front();
  }
  begin_ = pieces_.front().offset;
}

GstBuffer* ReadWindow::Take(std::uint64_t offset, std::size_t length) const {
  if (length == 0) {
    GstBuffer* empty = gst_buffer_new();
    GST_BUFFER_OFFSET(empty) = GST_BUFFER_OFFSET_END(empty) = offset;
    return empty;
  }
  // The last piece that starts at or before the offset.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                [](std::uint64_t at, const Piece& p) { return at < p.offset; });
  // Needs an offset that is not before begin_.
  --piece;
  std::size_t at = static_cast<std::size_t>(offset - piece->offset);
  GstBuffer* taken = nullptr;
  if (at + length <= gst_buffer_get_size(piece->buffer)) {
    taken = gst_buffer_copy_region(piece->buffer, GST_BUFFER_COPY_MEMORY, at, length);
  } else {
    taken = gst_buffer_new_allocate(nullptr, length, nullptr);
    GstMapInfo map;
    gst_buffer_map(taken, &map, GST_MAP_WRITE);
    // Take(90, 30) over two 100-byte pieces from 0 copies 10 bytes, then 20 from the next piece's
    // start.
    for (std::size_t filled = 0; filled < length; ++piece, at = 0) {
      filled += gst_buffer_extract(piece->buffer, at, map.data + filled, length - filled);
    }
    gst_buffer_unmap(taken, &map);
  }
  GST_BUFFER_OFFSET(taken) = offset;
  GST_BUFFER_OFFSET_END(taken) = offset + length;
  return taken;
}

}  // namespace halvic::gst
