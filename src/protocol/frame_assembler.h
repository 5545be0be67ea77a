// Cuts the server's messages out of the received byte stream and queues each finished one as a
// FrameRecord. Blocks may be cut anywhere, even inside a magic or a length; the reader's state
// carries over from one Feed to the next.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/frame_queue.h"
#include "protocol/frame_record.h"
#include "protocol/wire.h"

namespace halvic {

class FrameAssembler {
 public:
  FrameAssembler() = default;
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Reads one received block. Called on the delivery thread.
  void Feed(const std::uint8_t* data, std::uint32_t length) noexcept;

  // Throws away a half-read message, the joined data and every record not yet taken. Safe to
  // call from another thread while Feed runs: the two never work on the parse state at once.
  void Reset() noexcept;

  bool HasFrames() const noexcept { return queue_.HasFrames(); }
  void CopyFront(std::uint8_t* buffer, std::uint32_t* length) const {
    queue_.CopyFront(buffer, length);
  }
  void PopFront() { queue_.PopFront(); }
  FrameHandle TakeFront() { return queue_.TakeFront(); }

  // Hands a record taken with TakeFront back once it has been acted on, for a later message to
  // reuse. Kept only while nobody else holds it.
  void Recycle(FrameHandle record) noexcept;

  // Records kept for reuse: enough for the short messages one block may complete; a stream of
  // large frames keeps using the same two or three.
  static constexpr std::size_t kSpareRecords = 16;

 private:
  enum class State : std::uint8_t {
    kSeeking,    // where a message should begin
    kHeader,     // magic, type and, for types 1, 4 and 5, the four bytes after it
    kData,       // a fragment's or a file-information reply's data
    kDropBlock,  // after type 3: the rest of the block, or the next block when none is left
  };

  void FeedLocked(const std::uint8_t* data, std::uint32_t length);
  void OnTypeByte();
  void OnLongHeader();
  void AppendData(const std::uint8_t* data, std::uint32_t n);
  void FinishData();
  void StartMessage(std::uint32_t fragment_length);
  void ResetParseState() noexcept;
  void Queue(std::vector<std::uint8_t>& body);
  void Queue(const std::uint8_t* body, std::size_t size);
  std::shared_ptr<FrameRecord> SpareRecord(bool with_storage);

  // Guards everything below but the queue, which has its own lock. Order: this, then the
  // queue's.
  std::mutex parse_lock_;

  State state_ = State::kSeeking;
  std::array<std::uint8_t, kFragmentHeaderSize> header_{};
  std::uint32_t header_have_ = 0;
  std::uint8_t type_ = 0;
  std::uint8_t fragment_count_ = 0;
  std::uint8_t fragment_index_ = 0;
  std::uint32_t remaining_ = 0;  // data bytes of the current fragment or reply still to come
  // The message being joined: the type byte of its first fragment, then the fragments' data.
  std::vector<std::uint8_t> accumulation_;
  // The message being joined has outgrown kMaxMessageSize: its remaining fragments are skipped
  // and nothing is queued for it.
  bool discarding_ = false;
  // A file-information reply being read: 0x01, then its text. Separate from the accumulation,
  // which a reply never touches.
  std::vector<std::uint8_t> reply_;
  // Records handed back, to be refilled.
  std::vector<std::shared_ptr<FrameRecord>> spare_;

  FrameQueue queue_;
};

}  // namespace halvic
