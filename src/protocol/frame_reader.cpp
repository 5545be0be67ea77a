#include "protocol/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "protocol/byte_copy.h"

namespace halvic {
namespace {

// First whole magic in [from, end), or end. A magic cut by the block's end is not found.
const std::uint8_t* FindMagic(const std::uint8_t* from, const std::uint8_t* end) noexcept {
  while (end - from >= static_cast<std::ptrdiff_t>(kMagicSize)) {
    const auto* candidate = static_cast<const std::uint8_t*>(
        std::memchr(from, kMagic[0], static_cast<std::size_t>(end - from) - (kMagicSize - 1)));
    if (candidate == nullptr) break;
    if (std::memcmp(candidate + 1, kMagic.data() + 1, kMagicSize - 1) == 0) return candidate;
    from = candidate + 1;
  }
  return end;
}

// The end of a batch reaches the host like frame data: MSG_FRAMES, then the text.
constexpr auto kFrameEndRecord = [] {
  std::array<std::uint8_t, 1 + kFrameEndText.size()> body{};
  body[0] = MSG_FRAMES;
  for (std::size_t i = 0; i < kFrameEndText.size(); ++i) body[1 + i] = kFrameEndText[i];
  return body;
}();

}  // namespace

void FrameReader::Feed(const std::uint8_t* data, std::uint32_t length) noexcept {
  if (data == nullptr || length == 0) return;
  ++generation_;
  offset_ = kOwnBlock;
  if (state_ == State::kDropping) state_ = State::kSeeking;
  try {
    FeedBlock(data, length, nullptr);
  } catch (const std::exception&) {
    // Out of memory for a record or the joined data: the message in hand is lost, the reader
    // seeks the next one.
    ResetParseState();
  }
}

void FrameReader::FeedReceived(ReceiveChunk* chunk, std::uint8_t* data, std::uint32_t length,
                               std::uint32_t offset) noexcept {
  if (data == nullptr || length == 0) return;
  // A drop that the last receive's end cut ended there, as its last block did.
  if (offset == 0 && state_ == State::kDropping) state_ = State::kSeeking;
  offset_ = offset;
  try {
    FeedBlock(data, length, chunk);
  } catch (const std::exception&) {
    ResetParseState();
  }
}

bool FrameReader::TakeInPlace(const std::uint8_t* data, std::uint32_t length, std::uint32_t* at,
                              ReceiveChunk* chunk) {
  const std::uint32_t p = *at;
  if (length - p < kFragmentHeaderSize) return false;
  const std::uint8_t* header = data + p;
  if (header[kMagicSize] != MSG_FRAMES || header[kFragmentCountOffset] != 1 ||
      header[kFragmentIndexOffset] != 0) {
    return false;
  }
  const std::int16_t declared = ReadLe16(header + kFragmentLengthOffset);
  if (declared < kSmallestInPlace ||
      length - p - kFragmentHeaderSize < static_cast<std::uint32_t>(declared)) {
    return false;
  }
  // A frame of one fragment, whole in this block: what reading it byte by byte would do (it
  // begins a new message, dropping an unfinished one, and ends it at once), without the copy.
  // The length's high byte has been read and becomes the record's type byte; the chunk's bytes
  // are the reader's to write.
  auto* body = const_cast<std::uint8_t*>(header) + kFragmentHeaderSize - 1;
  *body = MSG_FRAMES;
  std::shared_ptr<FrameRecord> record = SpareRecord(false);
  record->View(chunk, body, 1 + static_cast<std::uint32_t>(declared));
  finished_.push_back(std::move(record));
  type_ = MSG_FRAMES;
  accumulation_.clear();
  discarding_ = false;
  fragment_count_ = 0;
  fragment_index_ = 0;
  reading_.count = 0;
  *at = p + kFragmentHeaderSize + static_cast<std::uint32_t>(declared);
  return true;
}

std::uint32_t FrameReader::BlockEnd(std::uint32_t p, std::uint32_t length) const noexcept {
  if (offset_ == kOwnBlock) return length;
  const std::uint32_t end = ((offset_ + p) / kReceiveBlockSize + 1) * kReceiveBlockSize - offset_;
  return std::min(end, length);
}

void FrameReader::FeedBlock(const std::uint8_t* data, std::uint32_t length, ReceiveChunk* chunk) {
  std::uint32_t p = 0;
  while (p < length) {
    switch (state_) {
      case State::kSeeking: {
        if (data[p] != kMagic[0]) {
          // Unframed bytes: nothing can be made of them, so they are dropped up to the next
          // magic in this block.
          const std::uint32_t end = BlockEnd(p, length);
          p = static_cast<std::uint32_t>(FindMagic(data + p + 1, data + end) - data);
          if (p == end) break;  // none in the block: on with the next one, if any
        }
        if (chunk != nullptr && TakeInPlace(data, length, &p, chunk)) break;
        state_ = State::kHeader;
        header_have_ = 0;
        break;
      }
      case State::kHeader:
      case State::kLongHeader: {
        const std::uint32_t want = state_ == State::kHeader ? kHeaderSize : kFragmentHeaderSize;
        const std::uint32_t n = std::min(want - header_have_, length - p);
        std::memcpy(header_.data() + header_have_, data + p, n);
        header_have_ += n;
        p += n;
        if (header_have_ < want) return;
        if (state_ == State::kHeader) {
          OnTypeByte();
        } else {
          OnLongHeader();
        }
        break;
      }
      case State::kData: {
        const std::uint32_t n = std::min(remaining_, length - p);
        AppendData(data + p, n);
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) FinishData();
        break;
      }
      case State::kDropBlock:
        if (offset_ == kOwnBlock) {
          state_ = State::kSeeking;
          return;
        }
        // The rest of the block of the receive that p is in (all of the next block when the
        // type byte ended one).
        drop_until_ = ((offset_ + p) / kReceiveBlockSize + 1) * kReceiveBlockSize;
        state_ = State::kDropping;
        break;
      case State::kDropping:
        p = std::min(length, drop_until_ - offset_);
        if (offset_ + p >= drop_until_) state_ = State::kSeeking;
        break;
    }
  }
}

void FrameReader::OnTypeByte() {
  // Only the magic's first byte is looked at: the other four are taken as they come.
  type_ = header_[kMagicSize];
  state_ = State::kSeeking;
  switch (type_) {
    case MSG_SILENT:
      break;
    case MSG_FILE_INFO:
    case MSG_FRAMES:
    case MSG_SEEK:
      // The type says four more header bytes follow: header_have_ stays where it is.
      state_ = State::kLongHeader;
      break;
    case MSG_DROP_BLOCK:
      state_ = State::kDropBlock;
      break;
    case MSG_FRAME_END:
      Finish(kFrameEndRecord.data(), kFrameEndRecord.size());
      break;
    default:
      // MSG_OPEN, MSG_NO_FILE, MSG_SERVER_FULL and types without a meaning are header-only:
      // a record as soon as their type byte is here.
      Finish(&type_, 1);
      break;
  }
}

void FrameReader::OnLongHeader() {
  const std::int16_t declared = ReadLe16(header_.data() + kFragmentLengthOffset);
  state_ = State::kSeeking;
  if (type_ == MSG_FILE_INFO) {
    if (declared < 0) return;  // malformed: no record
    reply_.clear();
    reply_.reserve(1 + static_cast<std::size_t>(declared));
    reply_.push_back(MSG_FILE_INFO);
  } else {
    fragment_count_ = header_[kFragmentCountOffset];
    fragment_index_ = header_[kFragmentIndexOffset];
    if (declared < 0) {
      // A malformed length: the message makes no record and its joined data go.
      accumulation_.clear();
      discarding_ = false;
      reading_.count = 0;
      return;
    }
    NoteLayout(static_cast<std::uint32_t>(declared));
    // Index 0 begins a new message; the data of an unfinished one before it are not joined
    // into it. A later fragment that finds nothing joined starts a message of its own.
    if (fragment_index_ == 0 || (accumulation_.empty() && !discarding_)) {
      StartMessage(static_cast<std::uint32_t>(declared));
    }
  }
  remaining_ = static_cast<std::uint32_t>(declared);
  state_ = State::kData;
  // A fragment or reply without data is complete with its header.
  if (remaining_ == 0) FinishData();
}

void FrameReader::StartMessage(std::uint32_t fragment_length) {
  accumulation_.clear();
  discarding_ = false;
  // The whole message is about `count` fragments like this one: room for it up front spares
  // the joining any reallocation.
  const std::uint32_t fragments = std::max<std::uint32_t>(fragment_count_, 1);
  accumulation_.reserve(std::min<std::size_t>(
      1 + static_cast<std::size_t>(fragments) * fragment_length, kMaxMessageSize));
  accumulation_.push_back(type_);
}

void FrameReader::AppendData(const std::uint8_t* data, std::uint32_t n) {
  if (type_ == MSG_FILE_INFO) {
    reply_.insert(reply_.end(), data, data + n);
    return;
  }
  if (discarding_) return;
  if (accumulation_.size() + n > kMaxMessageSize) {
    // Too large for any record: the message is dropped whole.
    FrameBytes().swap(accumulation_);
    discarding_ = true;
    return;
  }
  AppendBytes(accumulation_, data, n);
}

void FrameReader::FinishData() {
  state_ = State::kSeeking;
  if (type_ == MSG_FILE_INFO) {
    Finish(reply_);
    return;
  }
  // The first fragment whose index plus 1 equals its count completes the message; a count of
  // 0 never does.
  if (static_cast<unsigned>(fragment_index_) + 1 != fragment_count_) return;
  if (discarding_) {
    discarding_ = false;
  } else {
    Finish(accumulation_);
    if (reading_.count != 0 && reading_.seen == reading_.count) layout_ = reading_;
  }
  reading_.count = 0;
  accumulation_.clear();
  fragment_count_ = 0;
}

void FrameReader::NoteLayout(std::uint32_t declared) noexcept {
  if (fragment_index_ == 0) {
    const bool fits = fragment_count_ >= 2 && fragment_count_ <= kMostLayoutFragments;
    reading_.count = fits ? fragment_count_ : 0;
    reading_.seen = 0;
  } else if (reading_.count != fragment_count_ || reading_.seen != fragment_index_) {
    reading_.count = 0;
  }
  if (reading_.count == 0) return;
  reading_.lengths[reading_.seen++] = static_cast<std::uint16_t>(declared);
}

std::shared_ptr<FrameRecord> FrameReader::SpareRecord(bool with_storage) {
  // A joined body takes a record with storage, which the joining then reuses; a short one a
  // record without, so that short records do not keep storage from the joining (which would
  // then have to allocate anew). The most recently handed back comes first: it is the warmest.
  auto* from = &spare_;
  if (!with_storage && !spare_bare_.empty()) from = &spare_bare_;
  if (from->empty()) from = &spare_bare_;
  if (from->empty()) return std::shared_ptr<FrameRecord>(new FrameRecord());
  std::shared_ptr<FrameRecord> record = std::move(from->back());
  from->pop_back();
  return record;
}

void FrameReader::Finish(FrameBytes& body) {
  std::shared_ptr<FrameRecord> record = SpareRecord(true);
  record->Refill(body);
  finished_.push_back(std::move(record));
}

void FrameReader::Finish(const std::uint8_t* body, std::size_t size) {
  std::shared_ptr<FrameRecord> record = SpareRecord(false);
  record->Refill(body, size);
  finished_.push_back(std::move(record));
}

FrameHandle FrameReader::TakeRecord() noexcept {
  if (taken_ == finished_.size()) return nullptr;
  FrameHandle record = std::move(finished_[taken_++]);
  if (taken_ == finished_.size()) {
    finished_.clear();
    taken_ = 0;
  }
  return record;
}

void FrameReader::Recycle(FrameHandle record) noexcept {
  // Sole holder: nobody can look at the record any more, so it may be refilled.
  if (!record || record.use_count() != 1) return;
  auto spare = std::const_pointer_cast<FrameRecord>(std::move(record));
  // A spare record holds no chunk: that would keep the chunk from being reused.
  spare->DropView();
  if (spare_.size() + spare_bare_.size() >= kSpareRecords) return;
  try {
    auto& into = spare->heap_.capacity() > 0 ? spare_ : spare_bare_;
    into.push_back(std::move(spare));
  } catch (const std::exception&) {
    // No room to keep it: it is freed instead.
  }
}

void FrameReader::ResetParseState() noexcept {
  state_ = State::kSeeking;
  reading_.count = 0;
  header_have_ = 0;
  fragment_count_ = 0;
  fragment_index_ = 0;
  remaining_ = 0;
  accumulation_.clear();
  discarding_ = false;
  reply_.clear();
}

void FrameReader::Shrink() noexcept {
  // The memory of planned receives, but for what a receive under way may be filling.
  for (std::size_t f = Planned() ? plan_frame_count_ : 0; f < plan_frames_.size(); ++f) {
    FrameBytes().swap(plan_frames_[f]);
  }
  if (!Planned()) FrameBytes().swap(plan_in_hand_);
  spare_.clear();
  spare_.shrink_to_fit();
  spare_bare_.clear();
  spare_bare_.shrink_to_fit();
  if (!HasRecords()) {
    finished_.clear();
    finished_.shrink_to_fit();
    taken_ = 0;
  }
  // A message being joined keeps its data (its fragments may still come).
  if (accumulation_.empty()) accumulation_.shrink_to_fit();
  if (reply_.empty()) reply_.shrink_to_fit();
}

void FrameReader::Reset() noexcept {
  ++generation_;
  ResetParseState();
  finished_.clear();
  taken_ = 0;
}

}  // namespace halvic
