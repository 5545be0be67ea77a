// The fetch's progress on a terminal, and the figures of its summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace halvic::tool {

// "12.3 MiB" and the like.
std::string HumanBytes(double bytes);
// Bytes per second over the elapsed time, as "95.2 MiB/s".
std::string HumanRate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

// Redraws one line on standard error while it is a terminal; silent otherwise.
class ProgressBar {
 public:
  // `total`: the bytes expected, 0 when unknown.
  explicit ProgressBar(std::uint64_t total);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();
  void Update(std::uint64_t bytes, std::uint64_t frames);
  // Leaves the line as it stands and moves below it.
  void Finish();

 private:
  std::uint64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace halvic::tool
