/*
 * Reduces a Range header to one of three answers: the whole body, one inclusive part, or
 * unsatisfiable. ChooseRange checks the unit, picks the single non-empty list element, splits it
 * at the first dash and fits the numbers to the body size. Malformed input falls back to the whole
 * body, while a well-formed range that selects no byte is unsatisfiable.
 */
#include "tool/gateway/byte_range.h"

#include <charconv>
#include <optional>

namespace halvic::gateway {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only, no sign, no overflow; nothing for an empty text.
std::optional<std::uint64_t> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, so "12x" gives nothing instead of 12.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool StartsWithBytesUnit(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = header[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

RangeChoice ChooseRange(std::string_view header, std::uint64_t size) {
  RangeChoice whole;
  if (!StartsWithBytesUnit(header)) return whole;
  std::string_view list = header.substr(6);
  std::string_view one_range;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view element = Trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (element.empty()) continue;  // empty list elements are allowed and mean nothing
    // A second range gives up on parts: "0-5,9-9" gets the whole body, while ",0-5," still counts
    // as one range.
    if (!one_range.empty()) return whole;
    one_range = element;
  }
  const std::size_t dash = one_range.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = one_range.substr(0, dash);
  const std::string_view last_text = one_range.substr(dash + 1);
  const auto first = Digits(first_text);
  const auto last = Digits(last_text);
  // An empty side is legal, so only text that is present yet not a number rejects the header.
  if ((!first_text.empty() && !first) || (!last_text.empty() && !last)) return whole;

  RangeChoice choice;
  choice.kind = RangeChoice::Kind::kUnsatisfiable;
  if (!first) {
    // A suffix: the final `last` bytes.
    if (!last) return whole;  // "-" alone
    if (*last == 0 || size == 0) return choice;
    choice.kind = RangeChoice::Kind::kPart;
    // For 1000 bytes, "-200" gives 800 to 999, and "-5000" starts at 0 instead of wrapping below
    // it.
    choice.first = *last >= size ? 0 : size - *last;
    choice.last = size - 1;
    return choice;
  }
  if (last && *last < *first) return whole;  // an invalid range is ignored
  // This also catches an empty body, so size - 1 below cannot wrap.
  if (*first >= size) return choice;
  choice.kind = RangeChoice::Kind::kPart;
  choice.first = *first;
  // An open or overlong end stops at the last byte: "900-5000" of 1000 bytes gives 900 to 999.
  choice.last = last && *last < size ? *last : size - 1;
  return choice;
}

}  // namespace halvic::gateway
