// What the gateway accepts of a request head, read by Beast's parser within fixed bounds: the
// answer for a head that breaks them, decided before any body byte is read.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>

namespace halvic::gateway {

// The whole head (request line and fields) at most this many bytes.
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kFieldLimit = 100;

struct HeadVerdict {
  int status = 0;  // 0: the request goes on
  bool close = false;
  bool allow = false;  // add `Allow: GET, HEAD`
  std::string_view text;
};

// The answer to a head the parser refused; `line_read` says whether its request line was whole.
HeadVerdict VerdictForParseError(const boost::beast::error_code& error, bool line_read);

// The answer to a parsed head that must not be served: a body of any kind (never read, never
// decoded), conflicting or repeated lengths, too many fields, a method other than GET or HEAD.
HeadVerdict CheckHead(const boost::beast::http::request_header<>& head);

}  // namespace halvic::gateway
