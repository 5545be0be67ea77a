// The client's reassembler: the byte reader (FrameReader) behind a lock, the chunks its
// connection is received into, and the queue of the records it finishes. FeedReceived runs on
// the thread that reads the connection (Feed on the delivery thread, for blocks handed to the
// client), the dispatch takes the records on the delivery thread; Reset comes from a host
// thread. The lock keeps Reset and the feeding from working on the reader at once; the queue,
// locked on its own, lets the dispatch take records while a Reset empties it, and records
// handed back wait in a list of their own until the next feeding, so the dispatch never waits
// for one in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/frame_queue.h"
#include "protocol/frame_reader.h"
#include "protocol/frame_record.h"
#include "protocol/receive_chunk.h"
#include "protocol/wire.h"

namespace halvic {

class FrameAssembler {
 public:
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  FrameAssembler();

  // Reads one received block and queues the records it finishes.
  void Feed(const std::uint8_t* data, std::uint32_t length) noexcept;

  // For the thread that receives the connection: room for its next receive of `wanted` bytes
  // in up to `most` spans (how many; none without the memory), held until FeedReceived.
  std::size_t Reserve(std::uint32_t wanted, ReceiveSpan* spans, std::size_t most) noexcept;
  // Reads the `length` bytes (0 for none) the receive put into the `count` spans, in order,
  // taking the frames that lie whole in a span as they lie, and queues the records they
  // finished under one lock. Sets *replied (when given) if a record other than frame data was
  // queued: a reply or an acknowledgement, which somebody waits for.
  void FeedReceived(const ReceiveSpan* spans, std::size_t count, std::uint32_t length,
                    bool* replied = nullptr) noexcept;

  // Once the connection has gone quiet, from any thread (a receive may wait meanwhile: the
  // chunk it holds stays): lets go of what only a busy stream needs (records and chunks kept
  // for reuse, an empty queue's room). The next receives make them afresh.
  void Shrink() noexcept;

  // Throws away a half-read message, the joined data and every record not yet taken. Safe to
  // call from another thread while Feed runs.
  void Reset() noexcept;

  bool HasFrames() const noexcept { return queue_.HasFrames(); }
  // The memory of the records queued and not yet taken (FrameQueue::Bytes).
  std::size_t QueuedBytes() const noexcept { return queue_.Bytes(); }
  std::size_t TakeUpTo(FrameQueue::Entry* into, std::size_t most) {
    return queue_.TakeUpTo(into, most);
  }
  // Every queued record when they are at most `most` and none is frame data, else none.
  std::size_t TakeUnlessFrames(FrameQueue::Entry* into, std::size_t most) {
    return queue_.TakeAllUnless(MSG_FRAMES, into, most);
  }

  // Hands the records of `count` entries taken with TakeUpTo back once they have been acted on,
  // for later messages to reuse (the entries are left empty). Kept only while nobody else
  // holds them.
  void RecycleAll(FrameQueue::Entry* entries, std::size_t count) noexcept;

  static constexpr std::size_t kSpareRecords = FrameReader::kSpareRecords;
  // The most queue memory (QueuedBytes) one received byte can make: a header-only message of
  // kHeaderSize bytes becomes a record of up to FrameRecord::kInlineCapacity bytes.
  static constexpr std::size_t kMostCostPerByte =
      (FrameQueue::kRecordCost + FrameRecord::kInlineCapacity + kHeaderSize - 1) / kHeaderSize;

 private:
  // Moves the records handed back into the reader. Called under the reader's lock.
  void TakeBackRecycled() noexcept;
  // Queues the records the reader finished, under one lock. Called under the reader's lock.
  void QueueFinished(bool* replied) noexcept;
  // Takes in a planned receive of `length` bytes. Called under the reader's lock.
  void TakePlanned(std::uint32_t length) noexcept;
  // Copies bytes [from, from + n) of the planned receive (its planned parts, then its tail).
  void CopyReceived(std::uint32_t from, std::uint32_t n, std::uint8_t* out) const noexcept;

  // Guards the reader. Order: this, then the queue's own lock or the returned records' lock.
  std::mutex reader_lock_;
  FrameReader reader_;
  FrameQueue queue_;
  // Records handed back since the last Feed, which takes them back: as many as the reader
  // keeps, since the delivery thread, woken for a good part of the queue, may hand back all of
  // it between two receives; beyond it they are freed. Both lists keep their room, made once,
  // as they trade places.
  static constexpr std::size_t kMostReturned = FrameReader::kSpareRecords;
  std::mutex returned_lock_;
  std::vector<FrameHandle> returned_;
  std::atomic<bool> has_returned_{false};
  std::vector<FrameHandle> taking_back_;  // under the reader's lock
  ReceiveChunks chunks_;                  // under the reader's lock
  // Of a planned receive (under the reader's lock): the bytes its plan covers, and the chunk
  // room after them, if any.
  std::uint32_t plan_room_ = 0;
  ReceiveSpan plan_tail_;
};

}  // namespace halvic
