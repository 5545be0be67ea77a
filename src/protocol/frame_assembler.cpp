#include "protocol/frame_assembler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

namespace halvic {

FrameAssembler::FrameAssembler() {
  try {
    returned_.reserve(kMostReturned);
    taking_back_.reserve(kMostReturned);
  } catch (const std::exception&) {
    // Without the room, records handed back beyond it are freed instead.
  }
}

void FrameAssembler::Shrink() noexcept {
  std::lock_guard guard(reader_lock_);
  TakeBackRecycled();
  reader_.Shrink();
  chunks_.Shrink();
  queue_.ShrinkIfEmpty();
}

void FrameAssembler::TakeBackRecycled() noexcept {
  if (!has_returned_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard guard(returned_lock_);
    taking_back_.swap(returned_);
    has_returned_.store(false, std::memory_order_relaxed);
  }
  for (FrameHandle& record : taking_back_) reader_.Recycle(std::move(record));
  taking_back_.clear();
}

void FrameAssembler::QueueFinished(bool* replied) noexcept {
  try {
    queue_.PushEach([&]() noexcept {
      FrameHandle record = reader_.TakeRecord();
      if (record && replied != nullptr && record->Type() != MSG_FRAMES) *replied = true;
      return record;
    });
  } catch (const std::exception&) {
    // No room to queue them: the records not queued are lost, and the reader seeks the next
    // message, as it does when a record finds no memory.
    reader_.Reset();
  }
}

void FrameAssembler::Feed(const std::uint8_t* data, std::uint32_t length) noexcept {
  std::lock_guard guard(reader_lock_);
  TakeBackRecycled();
  reader_.Feed(data, length);
  QueueFinished(nullptr);
}

std::size_t FrameAssembler::Reserve(std::uint32_t wanted, ReceiveSpan* spans,
                                    std::size_t most) noexcept {
  std::lock_guard guard(reader_lock_);
  // Frames received straight into place where the reader can tell where they go, and what the
  // plan does not cover in a chunk after them (one span: it is the receive's last part); else
  // chunks.
  plan_room_ = 0;
  plan_tail_ = {};
  std::array<FrameReader::PlannedPart, FrameReader::kMostPlannedParts> parts;
  const std::size_t planned =
      most < 2 ? 0 : reader_.PlanReceive(wanted, parts.data(), std::min(most - 1, parts.size()));
  if (planned == 0) return chunks_.Reserve(wanted, spans, most);
  for (std::size_t i = 0; i < planned; ++i) {
    spans[i] = {parts[i].data, parts[i].size, nullptr};
    plan_room_ += parts[i].size;
  }
  std::size_t count = planned;
  if (plan_room_ < wanted && chunks_.Reserve(wanted - plan_room_, &plan_tail_, 1) == 1) {
    spans[count++] = plan_tail_;
  }
  return count;
}

void FrameAssembler::CopyReceived(std::uint32_t from, std::uint32_t n,
                                  std::uint8_t* out) const noexcept {
  if (from < plan_room_) {
    const std::uint32_t planned = std::min(n, plan_room_ - from);
    reader_.CopyPlanned(from, planned, out);
    from += planned;
    n -= planned;
    out += planned;
  }
  if (n > 0) std::memcpy(out, plan_tail_.data + (from - plan_room_), n);
}

void FrameAssembler::TakePlanned(std::uint32_t length) noexcept {
  const std::uint32_t in_plan = std::min(length, plan_room_);
  const std::uint32_t from = reader_.CommitPlan(in_plan);
  if (from == plan_room_ && length > plan_room_) {
    // All as planned: the rest lies in the chunk after, read as the receive's last part.
    ReceiveChunk* chunk = chunks_.MayPointInto(plan_tail_.chunk) ? plan_tail_.chunk : nullptr;
    reader_.FeedReceived(chunk, plan_tail_.data, length - plan_room_, plan_room_);
  } else {
    // What the plan did not expect is read as the rest of the receive, copied out block by
    // block (each part but the last ends on a block border, as the reader requires).
    std::array<std::uint8_t, kReceiveBlockSize> block;
    for (std::uint32_t at = from; at < length;) {
      const std::uint32_t end = std::min(length, (at / kReceiveBlockSize + 1) * kReceiveBlockSize);
      CopyReceived(at, end - at, block.data());
      reader_.FeedReceived(nullptr, block.data(), end - at, at);
      at = end;
    }
  }
  if (plan_tail_.chunk != nullptr) {
    chunks_.Filled(&plan_tail_, 1, length > plan_room_ ? length - plan_room_ : 0);
  }
  plan_tail_ = {};
  plan_room_ = 0;
  reader_.EndPlan();
}

void FrameAssembler::FeedReceived(const ReceiveSpan* spans, std::size_t count, std::uint32_t length,
                                  bool* replied) noexcept {
  std::lock_guard guard(reader_lock_);
  TakeBackRecycled();
  if (reader_.Planned()) {
    TakePlanned(length);
    QueueFinished(replied);
    return;
  }
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < count && offset < length; ++i) {
    const std::uint32_t filled = std::min(length - offset, spans[i].size);
    ReceiveChunk* chunk = chunks_.MayPointInto(spans[i].chunk) ? spans[i].chunk : nullptr;
    reader_.FeedReceived(chunk, spans[i].data, filled, offset);
    offset += filled;
  }
  chunks_.Filled(spans, count, length);
  QueueFinished(replied);
}

void FrameAssembler::RecycleAll(FrameQueue::Entry* entries, std::size_t count) noexcept {
  bool any = false;
  {
    std::lock_guard guard(returned_lock_);
    for (std::size_t i = 0; i < count; ++i) {
      // Sole holder, as the reader requires: nobody can look at the record any more. Only into
      // room made beforehand, so this never allocates: beyond it the record is freed.
      FrameHandle& record = entries[i].record;
      if (!record || record.use_count() != 1) continue;
      if (returned_.size() >= returned_.capacity()) break;
      returned_.push_back(std::move(record));
      any = true;
    }
    if (any) has_returned_.store(true, std::memory_order_release);
  }
  // Those beyond the room are freed here, outside the lock.
  for (std::size_t i = 0; i < count; ++i) entries[i].record.reset();
}

void FrameAssembler::Reset() noexcept {
  std::lock_guard guard(reader_lock_);
  reader_.Reset();
  queue_.Clear();
}

}  // namespace halvic
