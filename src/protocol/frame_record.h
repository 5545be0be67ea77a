// One finished server message.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "protocol/wire.h"

namespace halvic {

// The body's first byte is the message type, the message's data follow. A record holds from 1
// to kCapacity bytes and only as much memory as it uses: joined data are taken over as they
// are, and short records (acknowledgements, the end-of-frames record) live inside the record
// itself, so they cost one allocation.
class FrameRecord {
 public:
  static constexpr std::uint32_t kCapacity = kMaxMessageSize;
  static constexpr std::size_t kInlineCapacity = 16;

  explicit FrameRecord(std::vector<std::uint8_t> body) noexcept
      : length_(static_cast<std::uint32_t>(body.size())), heap_(std::move(body)) {}

  // `size` is at most kInlineCapacity.
  FrameRecord(const std::uint8_t* data, std::size_t size) noexcept
      : length_(static_cast<std::uint32_t>(size)) {
    std::memcpy(inline_.data(), data, size);
  }

  std::uint32_t Length() const noexcept { return length_; }
  const std::uint8_t* Data() const noexcept {
    return heap_.empty() ? inline_.data() : heap_.data();
  }
  std::span<const std::uint8_t> Body() const noexcept { return {Data(), length_}; }
  std::uint8_t Type() const noexcept { return length_ == 0 ? 0 : Data()[0]; }

 private:
  std::uint32_t length_;
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  std::vector<std::uint8_t> heap_;
};

// Shared, reference-counted (atomically) handle to a record.
using FrameHandle = std::shared_ptr<const FrameRecord>;

}  // namespace halvic
