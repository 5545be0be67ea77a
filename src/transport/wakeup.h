// An auto-reset wake-up signal that a stop ends for good. A signal given while nobody waits is
// kept for the next wait, so a wake-up between a consumer's last look and its wait is never
// lost; a stop ends every wait, present and future, however many threads wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvic {

class Wakeup {
 public:
  void Signal() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      signalled_ = true;
    }
    changed_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  // Waits for a signal (and takes it) or for the stop. False once stopped.
  bool Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return signalled_ || stopped_; });
    if (stopped_) return false;
    signalled_ = false;
    return true;
  }

  enum class Waited { kSignalled, kTimedOut, kStopped };
  // The same, for at most `limit`.
  Waited WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, limit, [this] { return signalled_ || stopped_; })) {
      return Waited::kTimedOut;
    }
    if (stopped_) return Waited::kStopped;
    signalled_ = false;
    return Waited::kSignalled;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool stopped_ = false;
};

}  // namespace halvic
