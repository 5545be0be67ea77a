// What one connection may hold of received data, in one place: the transport's receives, the
// chunks they go into, the records made of them and the queue those wait in for the host all
// derive their numbers from these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvic {

struct ReceiveBudget {
  // While the received queue holds this much (records counted with their cost), the socket is
  // not read: TCP then holds the server back instead of memory growing under a slow host.
  static constexpr std::size_t kQueueBound = 4u << 20;
  // The blocks the received bytes are read in: a type-3 message drops the rest of its block,
  // and the search for a magic after unframed bytes looks no further than the block's end.
  static constexpr std::uint32_t kBlockSize = 4096;
  // One receive asks for this much at first, doubling while receives fill it, up to the
  // largest: a quiet connection holds little, a busy one gets the large receives.
  static constexpr std::uint32_t kSmallestReceive = 4 * kBlockSize;
  static constexpr std::uint32_t kLargestReceive = 64 * kBlockSize;
  // What the system may buffer for the connection before the receive thread takes it in: room
  // for a few largest receives, so the sender keeps going while one is taken in. (Linux keeps as
  // much again for its own bookkeeping.)
  static constexpr std::uint32_t kSystemReceiveBuffer = 4 * kLargestReceive;
  // The memory receives go into: one size, below what the allocator maps on its own.
  static constexpr std::uint32_t kChunkSize = 64u << 10;
  // Chunks records may point into: a full queue of records of whole frames, and a few largest
  // receives beyond it (taken in before the bound is seen).
  static constexpr std::size_t kKeptChunks = (kQueueBound + 4 * kLargestReceive) / kChunkSize;
  // Records kept for reuse: as many as a full queue of one-block frames, and those of two
  // largest receives more, so that records handed back from another thread are refilled
  // instead of freed there.
  static constexpr std::size_t kSpareRecords =
      kQueueBound / kBlockSize + 2 * (kLargestReceive / kBlockSize);
};

// The blocks the reader reads received bytes in.
inline constexpr std::uint32_t kReceiveBlockSize = ReceiveBudget::kBlockSize;

static_assert(ReceiveBudget::kChunkSize % ReceiveBudget::kBlockSize == 0);
static_assert(ReceiveBudget::kLargestReceive % ReceiveBudget::kSmallestReceive == 0);

}  // namespace halvic
