// One finished server message.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/wire.h"

namespace halvic {

// body[0] is the message type, the message's data follow from body[1]. A record holds from 1 to
// kMaxMessageSize bytes, and only as many as it uses: a one-byte acknowledgement does not
// cost a joined frame's memory.
struct FrameRecord {
  static constexpr std::uint32_t kCapacity = kMaxMessageSize;

  std::vector<std::uint8_t> body;

  std::uint32_t Length() const noexcept { return static_cast<std::uint32_t>(body.size()); }
  std::uint8_t Type() const noexcept { return body.empty() ? 0 : body[0]; }
};

// Shared, reference-counted (atomically) handle to a record.
using FrameHandle = std::shared_ptr<const FrameRecord>;

}  // namespace halvic
