// What the end-to-end tests share: an owning client handle, a recorder of frame deliveries, a
// stopwatch, and the server messages used as replies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvic.h"
#include "support/wire_messages.h"

namespace halvic::test {

using std::chrono::milliseconds;

struct StubCloser {
  void operator()(Halvic_Stub* stub) const { Halvic_Destroy(stub); }
};
using StubPtr = std::unique_ptr<Halvic_Stub, StubCloser>;

inline StubPtr MakeStub() {
  return StubPtr(Halvic_Create());
}

// No notice target: the null window, or a descriptor below 1.
inline constexpr HALVIC_WINDOW kNoWindow{};

// A message number above the system's own (WM_APP), so a window takes it as the host's.
inline constexpr std::uint32_t kNoticeMessage = 0x8000 + 0x2A;

// Server replies.
inline std::string NoFile() {
  return HeaderOnly(7);
}
inline std::string ServerFull() {
  return HeaderOnly(9);
}
inline std::string OpenAck() {
  return HeaderOnly(2);
}
inline std::string FrameEnd() {
  return HeaderOnly(6);
}
inline std::string SeekReply(std::string_view text) {
  return Fragment(5, 1, 0, text);
}
inline std::string Frame(std::string_view data) {
  return Fragment(4, 1, 0, data);
}

inline constexpr std::string_view kFrameEndText{HALVIC_FRAME_END_TEXT, HALVIC_FRAME_END_LENGTH};

// Polls `condition` until it holds or the limit runs out.
template <typename Condition>
bool Eventually(Condition condition, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class Stopwatch {
 public:
  long long ElapsedMs() const {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Records every frame the library delivers to it. Give it as the callback's user data.
class FrameLog {
 public:
  // Runs inside the delivery, after the frame is recorded.
  using Hook = std::function<void(std::string_view frame)>;

  explicit FrameLog(Hook hook = {}) : hook_(std::move(hook)) {}

  static void Callback(void* user, unsigned char* data, std::uint32_t length) {
    auto* log = static_cast<FrameLog*>(user);
    if (log == nullptr || log->tag_ != kTag) {
      foreign_user_calls.fetch_add(1);
      return;
    }
    log->Record(std::string(reinterpret_cast<const char*>(data), length));
  }

  std::vector<std::string> Frames() const {
    std::lock_guard guard(lock_);
    return frames_;
  }

  std::size_t Count() const {
    std::lock_guard guard(lock_);
    return frames_.size();
  }

  bool WaitForFrames(std::size_t count, milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return frames_.size() >= count; });
  }

  // Deliveries that came with user data that was no FrameLog.
  static inline std::atomic<int> foreign_user_calls{0};

 private:
  static constexpr std::uint32_t kTag = 0x46524C47;

  void Record(std::string frame) {
    {
      std::lock_guard guard(lock_);
      frames_.push_back(frame);
      changed_.notify_all();
    }
    if (hook_) hook_(frame);
  }

  std::uint32_t tag_ = kTag;
  Hook hook_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> frames_;
};

// Waits until the client reports no connection any more.
inline bool WaitDisconnected(Halvic_Stub* stub, milliseconds limit) {
  const Stopwatch watch;
  while (Halvic_IsConnected(stub)) {
    if (watch.ElapsedMs() >= limit.count()) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

}  // namespace halvic::test
