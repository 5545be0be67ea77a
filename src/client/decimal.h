// The standard decimal text-to-integer reading the commands use for port texts and seek
// replies: leading white space, an optional sign, then digits up to the first non-digit; no
// digits give 0. Unlike atoi it saturates instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace halvic {

inline std::int32_t ParseDecimal(const char* text) noexcept {
  if (text == nullptr) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > kLimit) value = kLimit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) {
    value = std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace halvic
