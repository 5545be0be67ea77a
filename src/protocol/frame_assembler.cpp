#include "protocol/frame_assembler.h"

#include <exception>
#include <utility>

namespace halvic {

void FrameAssembler::Feed(const std::uint8_t* data, std::uint32_t length) noexcept {
  std::lock_guard guard(reader_lock_);
  reader_.Feed(data, length);
  try {
    while (FrameHandle record = reader_.TakeRecord()) queue_.PushBack(std::move(record));
  } catch (const std::exception&) {
    // No room for the queue to grow: the records not queued are lost, and the reader seeks the
    // next message, as it does when a record finds no memory.
    reader_.Reset();
  }
}

void FrameAssembler::Recycle(FrameHandle record) noexcept {
  std::lock_guard guard(reader_lock_);
  reader_.Recycle(std::move(record));
}

void FrameAssembler::Reset() noexcept {
  std::lock_guard guard(reader_lock_);
  reader_.Reset();
  queue_.Clear();
}

}  // namespace halvic
