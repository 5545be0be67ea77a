/*
 * Builds each request in a fixed buffer that the caller gets by value. Every builder starts from
 * HeaderOnly, which writes the magic and type; a path or digits then follow the header and size is
 * raised to match. Bytes past size are never set.
 */
#include "protocol/requests.h"

#include <algorithm>

#include "protocol/wire.h"

namespace halvic {
namespace {

Request HeaderOnly(std::uint8_t type) noexcept {
  Request request;
  std::copy(kMagic.begin(), kMagic.end(), request.bytes.begin());
  request.bytes[kMagicSize] = type;
  request.size = kHeaderSize;
  return request;
}

std::optional<Request> WithPath(std::uint8_t type, std::string_view path) noexcept {
  // With no NUL, find gives npos and substr keeps the whole path. Cutting first means only the
  // bytes before the NUL count towards the limit.
  path = path.substr(0, path.find('\0'));
  if (path.size() > kMaxRequestPath) return std::nullopt;
  Request request = HeaderOnly(type);
  std::copy(path.begin(), path.end(), request.bytes.begin() + kHeaderSize);
  request.size = static_cast<std::uint32_t>(kHeaderSize + path.size());
  return request;
}

}  // namespace

std::optional<Request> BuildFileInfoRequest(std::string_view path) noexcept {
  return WithPath(MSG_FILE_INFO, path);
}

std::optional<Request> BuildOpenRequest(std::string_view path) noexcept {
  return WithPath(MSG_OPEN, path);
}

Request BuildNextFramesRequest() noexcept {
  return HeaderOnly(MSG_FRAMES);
}

Request BuildSeekRequest(std::uint32_t position) noexcept {
  Request request = HeaderOnly(MSG_SEEK);
  // Digits come out lowest first, so bytes 15 down to 6 are filled: 42 puts '2' at 15, '4' at 14
  // and '0' in the other eight.
  for (std::size_t i = kSeekRequestSize; i > kHeaderSize; --i) {
    request.bytes[i - 1] = static_cast<std::uint8_t>('0' + position % 10);
    position /= 10;
  }
  request.size = kSeekRequestSize;
  return request;
}

}  // namespace halvic
