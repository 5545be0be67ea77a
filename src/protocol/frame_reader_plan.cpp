// The reader's planned receives: frames of several fragments received straight into place.
//
// A server streams a file's frames in one layout (a 64 KiB frame is two fragments of 32767
// bytes and one of 2), so once a frame has been read whole, the bytes that follow are most
// likely headers and data in that layout again. A planned receive puts each fragment's data
// where joining would have copied it, and each header into a place of its own. Taking it in
// checks every header against the one expected, byte for byte, and goes on only while they
// match: up to there the reader ends exactly as reading the bytes would have left it. From the
// first header that differs (the end of a batch, a short last frame, anything else), the rest
// of the receive is read the usual way.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>

#include "protocol/frame_reader.h"

namespace halvic {
namespace {

std::array<std::uint8_t, kFragmentHeaderSize> FragmentHeader(std::uint8_t count, std::uint8_t index,
                                                             std::uint16_t length) {
  std::array<std::uint8_t, kFragmentHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  header[kMagicSize] = MSG_FRAMES;
  header[kFragmentCountOffset] = count;
  header[kFragmentIndexOffset] = index;
  WriteLe16(header.data() + kFragmentLengthOffset, length);
  return header;
}

}  // namespace

bool FrameReader::TakePlannedStorage(FrameBytes* into, std::size_t size) noexcept {
  try {
    // The room of a record handed back, which the frame's record gives back in turn when it
    // is finished (Refill trades the two).
    if (into->capacity() < size && !spare_.empty()) {
      into->swap(spare_.back()->heap_);
      spare_bare_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    into->resize(size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void FrameReader::ReturnPlannedStorage(FrameBytes* storage) noexcept {
  // Back into a record kept for reuse, where joining finds it: a plan only borrows memory.
  storage->clear();
  if (storage->capacity() == 0 || spare_bare_.empty()) return;
  try {
    spare_.push_back(spare_bare_.back());
  } catch (const std::exception&) {
    return;
  }
  spare_bare_.pop_back();
  spare_.back()->heap_.swap(*storage);
  storage->clear();
}

std::size_t FrameReader::PlanReceive(std::uint32_t wanted, PlannedPart* parts,
                                     std::size_t most) noexcept {
  plan_fragment_count_ = 0;
  plan_frame_count_ = 0;
  plan_part_count_ = 0;
  const Layout layout = layout_;
  if (layout.count < 2 || discarding_ || most == 0) return 0;
  std::uint32_t frame_bytes = 0;
  for (std::uint8_t i = 0; i < layout.count; ++i) frame_bytes += layout.lengths[i];
  // Small frames are joined as usual: a plan for them would cost more than it spares.
  if (frame_bytes < kReceiveBlockSize) return 0;
  most = std::min(most, kMostPlannedParts);

  // Where the reader stands: inside a fragment's data, or between fragments of the message in
  // hand, or between messages.
  std::uint8_t next_index = 0;
  bool in_hand = false;
  std::uint32_t budget = wanted;
  std::uint32_t in_hand_at = static_cast<std::uint32_t>(accumulation_.size());
  if (state_ == State::kData) {
    if (type_ != MSG_FRAMES || remaining_ == 0 || fragment_count_ != layout.count ||
        fragment_index_ >= layout.count || accumulation_.empty() ||
        accumulation_.size() + remaining_ > kMaxMessageSize) {
      return 0;
    }
    PlannedFragment& rest = plan_[plan_fragment_count_++];
    rest.has_header = false;
    rest.index = fragment_index_;
    rest.frame = -1;
    rest.at = in_hand_at;
    rest.length = std::min(remaining_, budget);
    budget -= rest.length;
    in_hand_at += rest.length;
    in_hand = true;
    next_index = static_cast<std::uint8_t>(fragment_index_ + 1);
    if (rest.length < remaining_) budget = 0;
  } else if (state_ == State::kSeeking) {
    // Between messages only right after a frame: after anything else (the end of a batch, a
    // reply) the connection may stay quiet for long, and a plan would hold its memory so long.
    if (type_ != MSG_FRAMES) return 0;
    if (!accumulation_.empty()) {
      if (type_ != MSG_FRAMES || fragment_count_ != layout.count ||
          fragment_index_ + 1 >= layout.count)
        return 0;
      in_hand = true;
      next_index = static_cast<std::uint8_t>(fragment_index_ + 1);
    }
  } else {
    return 0;
  }

  // The fragments that follow, in the layout: the rest of the message in hand, then new
  // frames. Each header goes into its own place; the data into the frame.
  std::size_t parts_needed = plan_fragment_count_;
  int frame = in_hand ? -1 : 0;
  std::uint32_t frame_at = in_hand ? in_hand_at : 1;
  std::uint8_t index = in_hand ? next_index : 0;
  if (!in_hand) plan_frame_count_ = 1;
  std::uint32_t in_hand_size = in_hand_at;
  std::array<std::uint32_t, kMostPlannedFrames> frame_sizes{};
  frame_sizes[0] = 1;
  while (budget >= kFragmentHeaderSize && plan_fragment_count_ < kMostPlannedFragments &&
         parts_needed + 2 <= most) {
    if (index == layout.count) {
      // A new frame.
      if (plan_frame_count_ == kMostPlannedFrames) break;
      frame = static_cast<int>(plan_frame_count_);
      frame_sizes[plan_frame_count_++] = 1;
      frame_at = 1;
      index = 0;
    }
    const std::uint16_t length = layout.lengths[index];
    const std::uint32_t end = frame_at + length;
    if (end > kMaxMessageSize) break;
    PlannedFragment& next = plan_[plan_fragment_count_++];
    next.has_header = true;
    next.expected = FragmentHeader(layout.count, index, length);
    next.index = index;
    next.frame = frame;
    next.at = frame_at;
    budget -= kFragmentHeaderSize;
    next.length = std::min<std::uint32_t>(length, budget);
    budget -= next.length;
    parts_needed += next.length > 0 ? 2 : 1;
    frame_at += next.length;
    if (frame < 0) {
      in_hand_size = frame_at;
    } else {
      frame_sizes[static_cast<std::size_t>(frame)] = frame_at;
    }
    ++index;
    if (next.length < length) break;
  }
  // A new frame whose header did not fit is not begun.
  while (plan_frame_count_ > 0 &&
         (plan_fragment_count_ == 0 ||
          plan_[plan_fragment_count_ - 1].frame < static_cast<int>(plan_frame_count_) - 1)) {
    --plan_frame_count_;
  }
  if (plan_fragment_count_ == 0 ||
      (plan_fragment_count_ == 1 && !plan_[0].has_header && plan_[0].length < kReceiveBlockSize)) {
    // Nothing worth planning: a short rest of a fragment is joined as usual.
    plan_fragment_count_ = 0;
    plan_frame_count_ = 0;
    return 0;
  }

  // The memory, before any part points into it: growing may move it.
  plan_in_hand_.clear();
  plan_in_hand_size_ = accumulation_.size();
  if (in_hand) {
    plan_in_hand_.swap(accumulation_);
    try {
      plan_in_hand_.resize(in_hand_size);
    } catch (const std::exception&) {
      plan_in_hand_.resize(plan_in_hand_size_);
      accumulation_.swap(plan_in_hand_);
      plan_fragment_count_ = 0;
      plan_frame_count_ = 0;
      return 0;
    }
  }
  for (std::size_t f = 0; f < plan_frame_count_; ++f) {
    if (!TakePlannedStorage(&plan_frames_[f], frame_sizes[f])) {
      plan_frame_count_ = f;
      break;
    }
    plan_frames_[f][0] = MSG_FRAMES;
  }
  // Fragments of frames without memory are not planned.
  std::size_t kept = 0;
  while (kept < plan_fragment_count_ && plan_[kept].frame < static_cast<int>(plan_frame_count_)) {
    ++kept;
  }
  plan_fragment_count_ = kept;

  for (std::size_t i = 0; i < plan_fragment_count_; ++i) {
    PlannedFragment& fragment = plan_[i];
    if (fragment.has_header) {
      plan_parts_[plan_part_count_++] = {fragment.got.data(), kFragmentHeaderSize};
    }
    if (fragment.length > 0) {
      std::uint8_t* base = fragment.frame < 0
                               ? plan_in_hand_.data()
                               : plan_frames_[static_cast<std::size_t>(fragment.frame)].data();
      plan_parts_[plan_part_count_++] = {base + fragment.at, fragment.length};
    }
  }
  std::copy_n(plan_parts_.begin(), plan_part_count_, parts);
  plan_generation_ = generation_;
  return plan_part_count_;
}

void FrameReader::CopyPlanned(std::uint32_t from, std::uint32_t n,
                              std::uint8_t* out) const noexcept {
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < plan_part_count_ && n > 0; ++i) {
    const PlannedPart& part = plan_parts_[i];
    if (from < at + part.size) {
      const std::uint32_t skip = from > at ? from - at : 0;
      const std::uint32_t take = std::min(part.size - skip, n);
      std::memcpy(out, part.data + skip, take);
      out += take;
      n -= take;
      from += take;
    }
    at += part.size;
  }
}

void FrameReader::DetachPlanned(std::uint32_t size) noexcept {
  // The rest of the receive may lie in this memory past the message's bytes, where reading on
  // would write: the memory stays with the plan for CopyPlanned, the message goes on in a copy.
  try {
    FrameBytes own(accumulation_.begin(),
                   accumulation_.begin() + static_cast<std::ptrdiff_t>(size));
    plan_in_hand_.swap(accumulation_);
    accumulation_.swap(own);
  } catch (const std::exception&) {
    // Without the memory the message in hand is lost, as joining it would have lost it.
    plan_in_hand_.swap(accumulation_);
    ResetParseState();
  }
}

std::uint32_t FrameReader::CommitPlan(std::uint32_t length) noexcept {
  if (plan_generation_ != generation_) {
    // Reset (or fed) while the receive ran: the plan's picture of the reader is gone, and the
    // whole receive is read the usual way.
    return 0;
  }
  // The message in hand comes back to the reader. Its memory keeps the size the plan gave it
  // until the message's own size is known (shrinking and growing it again would not keep the
  // received bytes); `size` is how far it has been read.
  std::uint32_t size = static_cast<std::uint32_t>(plan_in_hand_size_);
  bool planned_memory = false;  // whether accumulation_ is memory the plan's parts point into
  if (plan_[0].frame < 0) {
    accumulation_.swap(plan_in_hand_);
    planned_memory = true;
  }
  std::uint32_t p = 0;
  try {
    for (std::size_t i = 0; i < plan_fragment_count_; ++i) {
      PlannedFragment& fragment = plan_[i];
      if (fragment.has_header) {
        if (length - p < kFragmentHeaderSize ||
            std::memcmp(fragment.got.data(), fragment.expected.data(), kFragmentHeaderSize) != 0) {
          // Not what the plan expected: the reader stands as reading up to here would have
          // left it, and the rest is read the usual way.
          if (planned_memory) DetachPlanned(size);
          return p;
        }
        p += kFragmentHeaderSize;
        // As OnTypeByte and OnLongHeader would take this header.
        type_ = MSG_FRAMES;
        fragment_count_ = fragment.expected[kFragmentCountOffset];
        fragment_index_ = fragment.index;
        const auto declared =
            static_cast<std::uint32_t>(ReadLe16(fragment.expected.data() + kFragmentLengthOffset));
        NoteLayout(declared);
        if (fragment.index == 0) {
          // A new frame: its memory, the type byte written, becomes the message in hand.
          accumulation_.swap(plan_frames_[static_cast<std::size_t>(fragment.frame)]);
          planned_memory = true;
          size = 1;
          discarding_ = false;
        }
        remaining_ = declared;
        state_ = State::kData;
      }
      // The data are in place already.
      const std::uint32_t got = std::min(fragment.length, length - p);
      size = fragment.at + got;
      p += got;
      remaining_ -= got;
      if (remaining_ > 0) {
        // The receive ended inside these data: the reader goes on with them.
        accumulation_.resize(size);
        return length;
      }
      if (static_cast<unsigned>(fragment_index_) + 1 == fragment_count_) {
        // The message is whole: Finish takes its memory over.
        accumulation_.resize(size);
        planned_memory = false;
      }
      FinishData();
    }
    if (planned_memory) accumulation_.resize(size);
  } catch (const std::exception&) {
    // Out of memory for a record: the message in hand is lost, as reading would lose it, and
    // the reader seeks the next one in the rest of the receive.
    ResetParseState();
  }
  return p;
}

void FrameReader::EndPlan() noexcept {
  for (std::size_t f = 0; f < plan_frame_count_; ++f) ReturnPlannedStorage(&plan_frames_[f]);
  ReturnPlannedStorage(&plan_in_hand_);
  plan_fragment_count_ = 0;
  plan_frame_count_ = 0;
  plan_part_count_ = 0;
}

}  // namespace halvic
