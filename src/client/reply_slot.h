// The most recent reply and the auto-reset event that announces it, under one lock: the
// delivery thread stores a reply completely before the event is set, and a waiting command
// copies it out only after its wait succeeded, so neither ever sees half a reply.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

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
    posted_.store(false, std::memory_order_relaxed);
  }

  // Stores `size` bytes of text (cut to 259) and sets the event.
  void Post(const std::uint8_t* text, std::size_t size) {
    {
      std::lock_guard guard(lock_);
      size = std::min(size, kSize - 1);
      std::memcpy(text_.data(), text, size);
      text_[size] = '\0';
      signalled_ = true;
      posted_.store(true, std::memory_order_release);
    }
    changed_.notify_one();
  }

  // Sets the event and leaves the text as it was (a bare acknowledgement).
  void Acknowledge() {
    {
      std::lock_guard guard(lock_);
      signalled_ = true;
      posted_.store(true, std::memory_order_release);
    }
    changed_.notify_one();
  }

  // Waits for the event up to `limit`; on success consumes it and copies the text out.
  bool Wait(std::chrono::milliseconds limit, Text* text) {
    // A reply on loopback comes within tens of microseconds: looking for it a short while
    // spares the wake-up of a sleeping thread. Then the event is waited for as usual.
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + limit;
    const auto look_until = begun + std::min<std::chrono::microseconds>(limit, kLookTime);
    while (!posted_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < look_until) {
      std::this_thread::yield();
    }
    std::unique_lock guard(lock_);
    if (!changed_.wait_until(guard, deadline, [this] { return signalled_; })) return false;
    signalled_ = false;
    posted_.store(false, std::memory_order_relaxed);
    if (text != nullptr) *text = text_;
    return true;
  }

 private:
  static constexpr std::chrono::microseconds kLookTime{200};

  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_ = false;
  std::atomic<bool> posted_{false};  // signalled_, for looking without the lock
  Text text_{};
};

}  // namespace halvic
