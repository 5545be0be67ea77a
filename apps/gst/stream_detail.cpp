/*
 * Turns a stream's detail text into a StreamDetail and maps a container to its GStreamer caps.
 * ParseStreamDetail cuts the text into key=value words and hands the values to two helpers. Those
 * answer a value they can't read with nullopt or kUnknown, so parsing goes on to the next word.
 */
#include "stream_detail.h"

#include <charconv>

namespace halvic::gst {
namespace {

std::optional<std::uint64_t> ParseNumber(std::string_view value) {
  std::uint64_t number = 0;
  const char* end = value.data() + value.size();
  const auto [at, ec] = std::from_chars(value.data(), end, number);
  // from_chars stops at the first character that is no digit, so "12x" leaves at before end and is
  // refused; a number too large for 64 bits sets ec.
  if (ec != std::errc() || at != end || value.empty()) return std::nullopt;
  return number;
}

Container ParseContainer(std::string_view value) {
  if (value == "MPEG-TS") return Container::kMpegTs;
  if (value == "MP4") return Container::kMp4;
  if (value == "MPEG-PS") return Container::kMpegPs;
  return Container::kUnknown;
}

}  // namespace

StreamDetail ParseStreamDetail(std::string_view text) {
  StreamDetail detail;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // After the last word space is npos, and npos + 1 wraps to 0: without this case the same text
    // would come back for ever.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    if (key == "format") {
      detail.container = ParseContainer(value);
    } else if (key == "size") {
      detail.size = ParseNumber(value);
    } else if (key == "frame_size") {
      detail.frame_size = ParseNumber(value);
      if (detail.frame_size == 0u) detail.frame_size.reset();
    } else if (key == "path") {
      break;  // the path runs to the end of the text and may hold spaces and '='
    }
  }
  return detail;
}

const char* ContainerCaps(Container container) {
  switch (container) {
    case Container::kMpegTs:
      return "video/mpegts, systemstream=(boolean)true, packetsize=(int)188";
    case Container::kMp4:
      return "video/quicktime";
    case Container::kMpegPs:
      return "video/mpeg, mpegversion=(int)2, systemstream=(boolean)true";
    case Container::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace halvic::gst
