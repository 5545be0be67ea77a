// Whether a client's connection is at work (records coming in) or has gone quiet, with the
// count of those at work over the whole process.
#pragma once

#include <atomic>

namespace halvic {

class BusyMark {
 public:
  BusyMark() = default;
  ~BusyMark() { Quiet(); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

  // Work came. Cheap when already at work: called for every round of work.
  void Busy() noexcept {
    if (quiet_.load(std::memory_order_relaxed) && quiet_.exchange(false)) {
      Working().fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The connection went quiet, or is gone.
  void Quiet() noexcept {
    if (!quiet_.exchange(true)) Working().fetch_sub(1, std::memory_order_relaxed);
  }

  // Clients of the process at work now.
  static int WorkingNow() noexcept { return Working().load(std::memory_order_relaxed); }

 private:
  static std::atomic<int>& Working() noexcept {
    static std::atomic<int> working{0};
    return working;
  }

  std::atomic<bool> quiet_{true};
};

}  // namespace halvic
