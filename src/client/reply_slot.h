// The most recent reply and the auto-reset event that announces it, under one lock: the
// delivery thread stores a reply completely before the event is set, and a waiting command
// copies it out only after its wait succeeded, so neither ever sees half a reply.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace halvic {

class ReplySlot {
 public:
  // 259 text bytes and the terminator.
  static constexpr std::size_t kSize = 260;
  using Text = std::array<char, kSize>;

  // Clears the event before a request is sent; the text stays.
  void ResetEvent() {
    std::lock_guard guard(lock_);
    signalled_ = false;
  }

  // Stores the reply's message type and `size` bytes of text (cut to 259) and sets the event.
  void Post(std::uint8_t type, const std::uint8_t* text, std::size_t size) {
    {
      std::lock_guard guard(lock_);
      type_ = type;
      size = std::min(size, kSize - 1);
      std::memcpy(text_.data(), text, size);
      text_[size] = '\0';
      signalled_ = true;
    }
    changed_.notify_one();
  }

  // Stores the reply's message type, sets the event and leaves the text as it was (a bare
  // acknowledgement).
  void Acknowledge(std::uint8_t type) {
    {
      std::lock_guard guard(lock_);
      type_ = type;
      signalled_ = true;
    }
    changed_.notify_one();
  }

  // Waits for the event up to `limit`; on success consumes it and copies the reply's type and
  // text out (either may be null).
  bool Wait(std::chrono::milliseconds limit, std::uint8_t* type, Text* text) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [this] { return signalled_; })) return false;
    signalled_ = false;
    if (type != nullptr) *type = type_;
    if (text != nullptr) *text = text_;
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_ = false;
  std::uint8_t type_ = 0;
  Text text_{};
};

}  // namespace halvic
