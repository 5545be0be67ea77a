// What the stream tests share: an owning stream handle and whole-stream reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvic_stream.h"

namespace halvic::test {

// Under a sanitizer resident memory is mostly the sanitizer's own (shadow, and freed memory
// held back in AddressSanitizer's quarantine): it says nothing there about what a stream keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryTellsUsage = false;
#else
inline constexpr bool kResidentMemoryTellsUsage = true;
#endif

struct StreamCloser {
  void operator()(Halvic_Stream* stream) const { Halvic_StreamClose(stream); }
};
using StreamPtr = std::unique_ptr<Halvic_Stream, StreamCloser>;

inline StreamPtr OpenStream(const std::string& uri, std::int32_t timeout_ms = 5000,
                            std::int32_t* result = nullptr) {
  std::int32_t code = -1;
  StreamPtr stream(Halvic_StreamOpen(uri.c_str(), timeout_ms, &code));
  if (result != nullptr) *result = code;
  return stream;
}

struct ReadOutcome {
  std::string bytes;
  std::int32_t code = 0;  // of the read that ended it: 0 at the end
  std::uint64_t reads = 0;
};

// Reads in pieces of `piece` bytes until the end, an error, or `most` bytes.
inline ReadOutcome ReadToEnd(Halvic_Stream* stream, std::uint32_t piece = 65536,
                             std::size_t most = SIZE_MAX) {
  ReadOutcome outcome;
  std::vector<char> buffer(piece);
  while (outcome.bytes.size() < most) {
    std::uint32_t got = 0;
    const auto want =
        static_cast<std::uint32_t>(std::min<std::size_t>(piece, most - outcome.bytes.size()));
    outcome.code = Halvic_StreamRead(stream, buffer.data(), want, &got);
    ++outcome.reads;
    outcome.bytes.append(buffer.data(), got);
    if (outcome.code != 0 || got == 0) break;
  }
  return outcome;
}

// Equal bytes, or where they first differ (without printing megabytes).
inline ::testing::AssertionResult SameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, the first difference at offset " << at;
}

inline Halvic_StreamStats StatsOf(const Halvic_Stream* stream) {
  Halvic_StreamStats stats{};
  stats.size = sizeof stats;
  Halvic_StreamGetStats(stream, &stats);
  return stats;
}

}  // namespace halvic::test
