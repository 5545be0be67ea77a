// The copy that frame bytes take on their way to the host: memcpy, except where the C library's
// large-copy instruction is at its worst. x86's `rep movsb`, which glibc uses for copies of a
// few KiB and more, slows to a tenth of its speed or less on some processors (measured: 2 GB/s
// against 30-40 GB/s on an AMD EPYC) when the destination lies 1 to 63 bytes past the source
// modulo 4 KiB. The relation is fixed for a buffer's life (a ring and a host's buffer from
// malloc sit 16 bytes apart in that sense), so one unlucky stream would pay it on every byte.
// Those copies go through a plain loop of 16-byte moves instead, which holds its speed at any
// distance. Pure standard C++, shared with the stream library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace halvic {

namespace byte_copy_detail {

// glibc's copy turns to the slow instruction only above about 2 KiB.
inline constexpr std::size_t kStepwiseFrom = 2048;
// The 16-byte moves need a 64-bit build's vector registers. A 32-bit build (the Windows DLL,
// for processors without SSE2) would move 4 bytes at a time, at a fraction of its C library's
// copy, whose large copies do not meet the slow case (measured under Wine: 5.5 GB/s against
// 43 GB/s).
inline constexpr bool kStepwiseHelps = sizeof(void*) >= 8;
inline constexpr std::uintptr_t kPage = 4096;
inline constexpr std::uintptr_t kNearest = 64;

inline void CopyStepwise(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  while (n >= 64) {
    // Through a local block, so that the compiler moves it in vector registers and does not
    // turn the loop back into a call of memcpy.
    unsigned char block[64];
    std::memcpy(block, from, 64);
    std::memcpy(to, block, 64);
    to += 64;
    from += 64;
    n -= 64;
  }
  std::memcpy(to, from, n);
}

// Whether a copy of `n` bytes from `from` to `to` would meet the slow case.
inline bool CopyIsUnlucky(const void* to, const void* from, std::size_t n) noexcept {
  const std::uintptr_t distance =
      (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) & (kPage - 1);
  return kStepwiseHelps && n >= kStepwiseFrom && distance != 0 && distance < kNearest;
}

}  // namespace byte_copy_detail

// Copies `n` bytes between buffers that do not overlap.
inline void CopyBytes(void* to, const void* from, std::size_t n) noexcept {
  if (!byte_copy_detail::CopyIsUnlucky(to, from, n)) {
    std::memcpy(to, from, n);
    return;
  }
  byte_copy_detail::CopyStepwise(static_cast<std::uint8_t*>(to),
                                 static_cast<const std::uint8_t*>(from), n);
}

// Appends `n` bytes (not within `to`) to `to`, as insert at its end would. Throws as insert
// does when it must grow; within its capacity it never throws.
template <typename Allocator>
void AppendBytes(std::vector<std::uint8_t, Allocator>& to, const std::uint8_t* from,
                 std::size_t n) {
  const std::size_t at = to.size();
  if (to.capacity() - at < n || !byte_copy_detail::CopyIsUnlucky(to.data() + at, from, n)) {
    to.insert(to.end(), from, from + n);
    return;
  }
  // Within the capacity: no reallocation, and the zeroing (if the allocator zeroes) costs less
  // than the slow copy.
  to.resize(at + n);
  byte_copy_detail::CopyStepwise(to.data() + at, from, n);
}

}  // namespace halvic
