/*
 * Builds the two validators a stream's answer carries and tests the ones a client sends back. The
 * tag is a hash over path, size, frame size and detail text, so a change in one of them is meant
 * to change it. The two checks compare text only: tags and dates are never parsed, and neither
 * check keeps state between calls.
 */
#include "tool/gateway/cache_validators.h"

#include <array>

namespace halvic::gateway {

namespace {

// FNV-1a, 64 bits: stable across builds and machines, which a tag shared by several gateways
// behind one cache needs.
class Fnv1a {
 public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001b3ULL;
    }
    // A separator, so ("ab", "c") and ("a", "bc") differ.
    hash_ ^= 0xFF;
    hash_ *= 0x100000001b3ULL;
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string StrongEtag(std::string_view path, const StreamFacts& facts, std::string_view detail) {
  Fnv1a hash;
  hash.Add(path);
  // "-" keeps an unknown size apart from a known size of 0, which hashes as "0".
  hash.Add(facts.size ? std::to_string(*facts.size) : "-");
  hash.Add(facts.frame_size ? std::to_string(*facts.frame_size) : "-");
  hash.Add(detail);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tag = "\"";
  // Runs from the top four bits down, so leading zeros stay and the hash always takes 16 digits; a
  // 4096-byte stream's tag ends in -4096 and the closing quote.
  for (int shift = 60; shift >= 0; shift -= 4) {
    tag.push_back(kDigits[(hash.value() >> shift) & 0xF]);
  }
  tag += "-";
  tag += facts.size ? std::to_string(*facts.size) : "0";
  tag.push_back('"');
  return tag;
}

std::string HttpDate(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  std::array<char, 64> text{};
  const std::size_t n =
      std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text.data(), n);
}

bool IfRangeMatches(std::string_view if_range, std::string_view etag,
                    std::string_view last_modified) {
  if_range = Trimmed(if_range);
  if (if_range.empty()) return false;
  if (if_range.front() == '"') return if_range == etag;
  if (if_range.substr(0, 2) == "W/") return false;
  // Dates match as exact text, so even a later date fails.
  return !last_modified.empty() && if_range == last_modified;
}

bool NoneMatches(std::string_view if_none_match, std::string_view etag) {
  std::string_view list = if_none_match;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view element = Trimmed(list.substr(0, comma));
    // Without a comma the rest was the last element, and the emptied list ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (element == "*") return true;
    if (element.substr(0, 2) == "W/") element.remove_prefix(2);
    // The session leaves the tag empty when the size is unknown; without the emptiness test, a
    // blank element, as in "a,,b", would match it.
    if (!element.empty() && element == etag) return true;
  }
  return false;
}

}  // namespace halvic::gateway
