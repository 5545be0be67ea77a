/*
 * Formats byte counts and rates, and keeps one status line on standard error up to date. The
 * constructor starts the clock and checks for a terminal, and Update then redraws the line from
 * running totals, not increments. Finish ends the line, at the latest from the destructor.
 */
#include "tool/progress.h"

#include <unistd.h>

#include <cstdio>

namespace halvic::tool {

std::string HumanBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB. The bound on unit keeps the index inside the table, so larger values
  // stay in TiB.
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string HumanRate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return "- B/s";
  return HumanBytes(static_cast<double>(bytes) / seconds) + "/s";
}

ProgressBar::ProgressBar(std::uint64_t total)
    : total_(total),
      enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  Finish();
}

void ProgressBar::Update(std::uint64_t bytes, std::uint64_t frames) {
  if (!enabled_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  char bar[40] = "";
  if (total_ > 0) {
    constexpr int kWidth = 30;
    const double done = static_cast<double>(bytes) / static_cast<double>(total_);
    // Half done fills 15 of 30 cells; more bytes than expected still fill just 30, so the bar
    // cannot outgrow its buffer.
    const int filled = done >= 1.0 ? kWidth : static_cast<int>(done * kWidth);
    bar[0] = '[';
    for (int i = 0; i < kWidth; ++i) bar[1 + i] = i < filled ? '#' : '.';
    bar[1 + kWidth] = ']';
    bar[2 + kWidth] = ' ';
    bar[3 + kWidth] = '\0';
  }
  std::fprintf(stderr, "\r%s%10s  %12s  %8llu frames ", bar,
               HumanBytes(static_cast<double>(bytes)).c_str(), HumanRate(bytes, elapsed).c_str(),
               static_cast<unsigned long long>(frames));
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  // Clearing drawn_ below keeps the destructor from adding a second newline after an explicit
  // Finish.
  if (!drawn_) return;
  std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace halvic::tool
