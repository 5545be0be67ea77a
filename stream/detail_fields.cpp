/*
 * Picks numbers out of a line of key=value words, scanning the text afresh for each key; the first
 * word with that key decides, even when its value is unusable.
 */
#include "detail_fields.h"

#include <algorithm>
#include <charconv>

#include "halvic.h"

namespace halvic::stream {
namespace {

// The longest text the library hands over: a word that reaches it may have been cut.
constexpr std::size_t kCutLength = HALVIC_DETAIL_MAX - 1;

std::optional<std::uint64_t> Number(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    // After the last word find gives npos, cut here to the text's size; at then passes the end and
    // the loop stops.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    // The '=' must follow the key directly: "size" matches "size=5" but neither "sizes=5" nor
    // "frame_size=5".
    if (word.size() <= key.size() || word.substr(0, key.size()) != key || word[key.size()] != '=') {
      continue;
    }
    if (end == text.size() && text.size() >= kCutLength) return std::nullopt;
    const std::string_view value = word.substr(key.size() + 1);
    std::uint64_t number = 0;
    const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // An empty value, "12ab" and a number beyond 64 bits all fail here.
    if (error != std::errc{} || stop != value.data() + value.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

}  // namespace

DetailFields ReadDetailFields(std::string_view text) {
  DetailFields fields;
  fields.size = Number(text, "size");
  const auto frame_size = Number(text, "frame_size");
  if (frame_size && *frame_size > 0) fields.frame_size = frame_size;
  return fields;
}

}  // namespace halvic::stream
