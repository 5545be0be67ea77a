// Cuts requests out of the bytes a client sends. Requests carry no length: a request's text runs
// to the next magic or to the end of what has arrived. A request cut across reads is waited for:
// its header always, a text only while the caller has not declared the input settled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvic::server {

struct Request {
  std::uint8_t type = 0;
  std::string text;       // the path, or the seek position's digits
  bool too_long = false;  // the text passed kMaxText and was cut off
};

class RequestParser {
 public:
  // Longer texts are no path of ours (the client sends at most 253 bytes).
  static constexpr std::size_t kMaxText = 1024;
  // The digits of a seek position.
  static constexpr std::size_t kSeekDigits = 10;

  enum class Kind {
    kNeedMore,  // nothing complete yet
    kRequest,   // `request` holds one
    kDropped,   // bytes that were no request were dropped; ask again
  };
  struct Step {
    Kind kind = Kind::kNeedMore;
    // A text request waits for its end: with nothing more arriving, settle and ask again.
    bool waiting_for_path = false;
    Request request;
  };

  void Append(const std::uint8_t* data, std::size_t length);
  // `settled`: no more bytes are expected soon, so a text at the end of the input is whole.
  Step Next(bool settled);
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::size_t FindMagic(std::size_t from) const;
  std::size_t TrailingMagicPrefix() const;
  void Consume(std::size_t to);

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  bool discarding_ = false;
};

}  // namespace halvic::server
