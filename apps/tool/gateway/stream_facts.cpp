/*
 * Picks typed facts out of the space-separated detail text that a stream is described with.
 * ReadStreamFacts looks each key up through Find, and numbers go through Number, which rejects
 * whatever is malformed or possibly cut off. A fact that fails its check is left unset rather than
 * guessed, and only the media type has fallbacks: format, then extension, then a generic type.
 */
#include "tool/gateway/stream_facts.h"

#include <array>
#include <charconv>
#include <utility>

namespace halvic::gateway {

namespace {

// The library keeps at most this many bytes of a reply text: a word that reaches it may be cut.
constexpr std::size_t kCutLength = 259;

// Returns the value of the first word that starts with the key and an equals sign. Matching from
// the start of the word keeps "size" from finding "frame_size=188". The result is a view into the
// text and lives no longer than it. A word followed by a space is known to be complete; the last
// word counts as whole only while the text is shorter than kCutLength. The flag is written only
// when a word is found.
std::optional<std::string_view> Find(std::string_view text, std::string_view key, bool* whole) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=') {
      *whole = end < text.size() || text.size() < kCutLength;
      return word.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Number(std::string_view text, std::string_view key) {
  bool whole = true;
  const auto value = Find(text, key, &whole);
  if (!value || !whole) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  // The whole value must be digits: "188x" stops early and is refused, as are an empty value and
  // one too large for 64 bits.
  if (error != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return number;
}

// Lowers ASCII letters into the caller's buffer, so the returned view is valid only as long as
// that buffer. A word over eight characters gives an empty view, which matches no entry in the
// type table.
std::string_view Lowered(std::string_view in, std::array<char, 8>& buffer) {
  if (in.size() > buffer.size()) return {};
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {buffer.data(), in.size()};
}

}  // namespace

std::string_view TypeForExtension(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"ts", "video/mp2t"},       {"m2ts", "video/mp2t"}, {"mts", "video/mp2t"},
      {"mp4", "video/mp4"},       {"m4v", "video/mp4"},   {"mpg", "video/mpeg"},
      {"mpeg", "video/mpeg"},     {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"ogv", "video/ogg"},   {"m4a", "audio/mp4"},
      {"mp3", "audio/mpeg"},      {"ogg", "audio/ogg"},   {"opus", "audio/ogg"},
  };
  // The directory part is dropped first, so the dot in "a.b/film" is not taken for an extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".mp4" has no type.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::array<char, 8> buffer{};
  const std::string_view extension = Lowered(name.substr(dot + 1), buffer);
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return {};
}

StreamFacts ReadStreamFacts(std::string_view detail, std::string_view path) {
  StreamFacts facts;
  facts.size = Number(detail, "size");
  const auto frame_size = Number(detail, "frame_size");
  // A frame size of zero is dropped, which makes SeeksByBytes false and so turns byte ranges off
  // for the stream.
  if (facts.size && frame_size && *frame_size > 0) facts.frame_size = frame_size;
  const auto modified = Number(detail, "mtime");
  // The upper bound keeps absurd times out and makes the cast to a signed number lossless.
  if (modified && *modified > 0 && *modified < (std::uint64_t{1} << 40)) {
    facts.modified = static_cast<std::int64_t>(*modified);
  }

  bool whole = true;
  const auto format = Find(detail, "format", &whole);
  // The names are compared exactly, case included; any other format leaves the type empty for the
  // extension to decide.
  if (format && whole) {
    if (*format == "MPEG-TS") facts.content_type = "video/mp2t";
    if (*format == "MP4") facts.content_type = "video/mp4";
    if (*format == "MPEG-PS") facts.content_type = "video/mpeg";
  }
  if (facts.content_type.empty()) facts.content_type = TypeForExtension(path);
  if (facts.content_type.empty()) facts.content_type = "application/octet-stream";
  return facts;
}

}  // namespace halvic::gateway
