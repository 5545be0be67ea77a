/*
 * Collects incoming bytes in one buffer and cuts them into requests, with start_ marking the first
 * byte not yet used. After Append, the caller asks Next again and again until it returns
 * kNeedMore. Next skips to a magic, picks the request's end from the following magic, the type and
 * `settled`, and moves start_ there.
 */
#include "server/request_parser.h"

#include <algorithm>

#include "protocol/wire.h"

namespace halvic::server {

namespace {
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}

void RequestParser::Append(const std::uint8_t* data, std::size_t length) {
  // Used bytes are erased here, not in Consume: at once when nothing is left, otherwise only past
  // 4096, so small requests do not shift the buffer each time.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + length);
}

std::size_t RequestParser::FindMagic(std::size_t from) const {
  // The size check comes first because the unsigned subtraction would wrap on a short buffer.
  if (buffer_.size() < kMagicSize || from > buffer_.size() - kMagicSize) return kNone;
  const auto it = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(),
                              kMagic.begin(), kMagic.end());
  return it == buffer_.end() ? kNone : static_cast<std::size_t>(it - buffer_.begin());
}

// How many bytes at the end of the input could be the start of a magic still arriving.
std::size_t RequestParser::TrailingMagicPrefix() const {
  const std::size_t size = buffer_.size() - start_;
  // Longest tail first: settling for a shorter match would throw away the real start of a magic.
  for (std::size_t n = std::min(size, kMagicSize - 1); n > 0; --n) {
    if (std::equal(buffer_.end() - static_cast<std::ptrdiff_t>(n), buffer_.end(), kMagic.begin())) {
      return n;
    }
  }
  return 0;
}

void RequestParser::Consume(std::size_t to) {
  start_ = std::min(to, buffer_.size());
}

RequestParser::Step RequestParser::Next(bool settled) {
  Step step;
  if (discarding_ || (Buffered() > 0 && FindMagic(start_) != start_)) {
    // Bytes that begin no request: skip to the next magic, keeping a tail that may begin one.
    const std::size_t magic = FindMagic(start_);
    if (magic == kNone) {
      // A lone partial magic leaves start_ where it was. Reporting kDropped then would make the
      // caller ask again forever instead of reading.
      const std::size_t before = start_;
      Consume(buffer_.size() - TrailingMagicPrefix());
      if (start_ != before) step.kind = Kind::kDropped;
      return step;
    }
    discarding_ = false;
    const bool dropped = magic != start_;
    Consume(magic);
    if (dropped) {
      step.kind = Kind::kDropped;
      return step;
    }
  }
  if (Buffered() < kHeaderSize) return step;

  const std::uint8_t type = buffer_[start_ + kMagicSize];
  const std::size_t body = start_ + kHeaderSize;
  const std::size_t next = FindMagic(body);
  const bool text_type = type == MSG_FILE_INFO || type == MSG_OPEN;
  std::size_t end = next;
  if (next == kNone) {
    const std::size_t available = buffer_.size() - body;
    if (text_type || type == MSG_SEEK) {
      // A path of up to 1024 bytes stays below its wanted 1025, so with no magic behind it only
      // `settled` ends it; a seek also ends at its tenth digit.
      const std::size_t wanted = type == MSG_SEEK ? kSeekDigits : kMaxText + 1;
      if (available > kMaxText) {
        step.kind = Kind::kRequest;
        step.request = {type, {}, true};
        // The rest of this text, however long, is skipped up to the next magic.
        Consume(buffer_.size() - TrailingMagicPrefix());
        discarding_ = true;
        return step;
      }
      if (type == MSG_SEEK && available >= kSeekDigits) {
        end = body + kSeekDigits;
      } else if (!settled && available < wanted) {
        step.waiting_for_path = true;
        return step;
      } else {
        end = buffer_.size();
      }
    } else {
      // Other types never wait: stray bytes behind the header go with the request, except a tail
      // that may begin the next magic.
      end = buffer_.size() - TrailingMagicPrefix();
    }
  }
  const std::size_t length = end - body;
  step.kind = Kind::kRequest;
  step.request.type = type;
  if (length > kMaxText) {
    step.request.too_long = true;
  } else if (text_type || type == MSG_SEEK) {
    const std::size_t keep = type == MSG_SEEK ? std::min(length, kSeekDigits) : length;
    step.request.text.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(body),
                             buffer_.begin() + static_cast<std::ptrdiff_t>(body + keep));
  }
  Consume(end);
  return step;
}

}  // namespace halvic::server
