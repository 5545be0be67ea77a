// Cuts the server's messages out of the received byte stream, one FrameRecord per finished
// message. Blocks may be cut anywhere, even inside a magic or a length; the reader's state
// carries over from one Feed to the next.
//
// A plain object: no lock, no thread. Feed it blocks and take the records it finished with
// TakeRecord, on one thread at a time. The client wraps it in a FrameAssembler, which adds the
// lock and the queue its threads need.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/frame_record.h"
#include "protocol/receive_budget.h"
#include "protocol/wire.h"

namespace halvic {

class FrameReader {
 public:
  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads one received block. Out of memory for a record or the joined data loses the message
  // in hand; the reader then seeks the next one.
  void Feed(const std::uint8_t* data, std::uint32_t length) noexcept;
  // The same for a part of a receive, `offset` bytes into it (0 for a receive's first part; a
  // part that another follows ends on a block border), that lies in `chunk`: a frame that lies
  // whole in the part becomes a record that points to it there (and writes the byte before its
  // data: the record's type byte); with a null chunk the part is copied as by Feed. The receive
  // is read as the blocks of kReceiveBlockSize bytes it holds, cut from its start, would be one
  // by one, with the same records.
  void FeedReceived(ReceiveChunk* chunk, std::uint8_t* data, std::uint32_t length,
                    std::uint32_t offset) noexcept;

  // Where a planned receive's bytes go, part by part, in order (see PlanReceive).
  struct PlannedPart {
    std::uint8_t* data;
    std::uint32_t size;
  };
  static constexpr std::size_t kMostPlannedParts = 32;

  // While the stream runs in frames of several fragments laid out like the last one read, the
  // next receive of up to `wanted` bytes can go straight where its bytes belong: each
  // fragment's data into its frame, each header into a place of its own to be checked. Fills
  // up to `most` parts for that receive and returns how many; 0 when the reader expects
  // nothing it can plan (the receive then goes into chunks, as usual). A plan holds memory of
  // its own until EndPlan: the reader may meanwhile be reset from another thread.
  std::size_t PlanReceive(std::uint32_t wanted, PlannedPart* parts, std::size_t most) noexcept;
  bool Planned() const noexcept { return plan_fragment_count_ > 0; }
  // After the planned receive put `length` bytes into its parts: takes them in as reading them
  // would, as far as they are what the plan expected. Returns the receive's offset where they
  // stopped being so (`length` when they all were): the bytes from there are to be copied out
  // (CopyPlanned) and read as the rest of the receive, in parts that end on block borders.
  std::uint32_t CommitPlan(std::uint32_t length) noexcept;
  // Copies the planned receive's bytes [from, from + n) to `out`.
  void CopyPlanned(std::uint32_t from, std::uint32_t n, std::uint8_t* out) const noexcept;
  // Gives back what the plan holds; the next receive may be planned again.
  void EndPlan() noexcept;

  // The oldest finished record not yet taken, or null.
  FrameHandle TakeRecord() noexcept;
  bool HasRecords() const noexcept { return taken_ < finished_.size(); }

  // Hands a taken record back once it has been acted on, for a later message to reuse. Kept
  // only while nobody else holds it.
  void Recycle(FrameHandle record) noexcept;

  // Throws away a half-read message, the joined data and every record not yet taken.
  void Reset() noexcept;

  // Lets go of the records kept for reuse and of the room nothing half read is in: for a
  // connection gone quiet.
  void Shrink() noexcept;

  // Records kept for reuse (a stream whose records are handed back at once keeps using the
  // same two or three).
  static constexpr std::size_t kSpareRecords = ReceiveBudget::kSpareRecords;

 private:
  enum class State : std::uint8_t {
    kSeeking,     // where a message should begin
    kHeader,      // the magic and the type byte
    kLongHeader,  // for types 1, 4 and 5: the four bytes after the type byte
    kData,        // a fragment's or a file-information reply's data
    kDropBlock,   // after type 3: the rest of the block, or the next block when none is left
    kDropping,    // in a receive: dropping up to drop_until_, the end of the type-3 block
  };
  // offset_ when the block was given on its own (Feed), not as a part of a receive.
  static constexpr std::uint32_t kOwnBlock = 0xFFFFFFFFu;

  // Frames of fewer data bytes are copied even when they lie whole in a chunk: the copy costs
  // less than holding the chunk.
  static constexpr std::int32_t kSmallestInPlace = 256;

  void FeedBlock(const std::uint8_t* data, std::uint32_t length, ReceiveChunk* chunk);
  // Where the block that byte p of the part being read lies in ends, within the part.
  std::uint32_t BlockEnd(std::uint32_t p, std::uint32_t length) const noexcept;
  bool TakeInPlace(const std::uint8_t* data, std::uint32_t length, std::uint32_t* at,
                   ReceiveChunk* chunk);
  void OnTypeByte();
  void OnLongHeader();
  void AppendData(const std::uint8_t* data, std::uint32_t n);
  void FinishData();
  void StartMessage(std::uint32_t fragment_length);
  void ResetParseState() noexcept;
  void Finish(FrameBytes& body);
  void Finish(const std::uint8_t* body, std::size_t size);
  std::shared_ptr<FrameRecord> SpareRecord(bool with_storage);

  // The fragment lengths of a message of several fragments, as its headers come in order.
  static constexpr std::size_t kMostLayoutFragments = 8;
  struct Layout {
    std::uint8_t count = 0;  // 0: none
    std::uint8_t seen = 0;   // fragments so far, while being read
    std::array<std::uint16_t, kMostLayoutFragments> lengths{};
  };
  // One planned fragment: its header (unless it is the rest of the one being read), where its
  // data go and how much of them this receive holds.
  struct PlannedFragment {
    bool has_header = false;
    std::array<std::uint8_t, kFragmentHeaderSize> expected{};
    std::array<std::uint8_t, kFragmentHeaderSize> got{};
    std::uint8_t index = 0;
    int frame = -1;  // -1: the message in hand, else a new frame's slot
    std::uint32_t at = 0;
    std::uint32_t length = 0;
  };
  static constexpr std::size_t kMostPlannedFragments = 16;
  static constexpr std::size_t kMostPlannedFrames = 5;

  // Notes a fragment header read, for the layout of the message it belongs to.
  void NoteLayout(std::uint32_t declared) noexcept;
  // Takes the storage a new planned frame is read into, of room for `size` bytes.
  bool TakePlannedStorage(FrameBytes* into, std::size_t size) noexcept;
  void ReturnPlannedStorage(FrameBytes* storage) noexcept;
  // Moves the memory of the message in hand (read up to `size`) to the plan, going on in a
  // copy: for a plan that stops where more of the receive lies in that memory.
  void DetachPlanned(std::uint32_t size) noexcept;

  State state_ = State::kSeeking;
  std::uint32_t offset_ = kOwnBlock;  // where the block being read begins in its receive
  std::uint32_t drop_until_ = 0;      // in kDropping: the receive's offset where it ends
  std::array<std::uint8_t, kFragmentHeaderSize> header_{};
  std::uint32_t header_have_ = 0;  // bytes of header_ read, in kHeader and kLongHeader
  std::uint8_t type_ = 0;
  std::uint8_t fragment_count_ = 0;
  std::uint8_t fragment_index_ = 0;
  std::uint32_t remaining_ = 0;  // data bytes of the current fragment or reply still to come
  // The message being joined: the type byte of its first fragment, then the fragments' data.
  FrameBytes accumulation_;
  // The message being joined has outgrown kMaxMessageSize: its remaining fragments are skipped
  // and nothing is made of it.
  bool discarding_ = false;
  // A file-information reply being read: 0x01, then its text. Separate from the accumulation,
  // which a reply never touches.
  FrameBytes reply_;
  // Records handed back, to be refilled, most recent last: those with storage of their own
  // (for joined bodies) and those without (for short records).
  std::vector<std::shared_ptr<FrameRecord>> spare_;
  std::vector<std::shared_ptr<FrameRecord>> spare_bare_;
  // Finished records; those before taken_ have been taken. Emptied (its capacity kept) once
  // all are taken, so a running stream allocates nothing here.
  std::vector<FrameHandle> finished_;
  std::size_t taken_ = 0;

  // The layout of the last message of several fragments read whole, and of the one being read.
  Layout layout_;
  Layout reading_;
  // The plan of the receive under way: its fragments, the message in hand (moved here while
  // the receive runs, so nothing done to the reader meanwhile can move its memory), the new
  // frames begun in it and where their data go. Reset and Feed raise the generation: a plan
  // made before is then not taken in.
  std::array<PlannedFragment, kMostPlannedFragments> plan_{};
  std::size_t plan_fragment_count_ = 0;
  FrameBytes plan_in_hand_;
  std::size_t plan_in_hand_size_ = 0;
  std::array<FrameBytes, kMostPlannedFrames> plan_frames_{};
  std::size_t plan_frame_count_ = 0;
  std::array<PlannedPart, kMostPlannedParts> plan_parts_{};
  std::size_t plan_part_count_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t plan_generation_ = 0;
};

}  // namespace halvic
