/*
 * Turns a request head into the answer that refuses it, or into a default verdict whose status 0
 * lets the request go on. One function covers heads the parser failed on, the other parsed heads,
 * where the first broken rule decides the answer.
 */
#include "tool/gateway/request_head.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace halvic::gateway {

namespace http = boost::beast::http;

HeadVerdict VerdictForParseError(const boost::beast::error_code& error, bool line_read) {
  HeadVerdict verdict;
  verdict.close = true;
  if (error == http::error::header_limit) {
    // No whole request line within the limit: the target is what is long.
    if (!line_read) {
      verdict.status = 414;
      verdict.text = "the request target is too long";
    } else {
      verdict.status = 431;
      verdict.text = "the request's header fields are too large";
    }
    return verdict;
  }
  verdict.status = 400;
  verdict.text = "a malformed request";
  return verdict;
}

HeadVerdict CheckHead(const http::request_header<>& head) {
  HeadVerdict verdict;
  // Refusals close by default, since unread body bytes would otherwise be parsed as the next
  // request; only the method refusal can relax this.
  verdict.close = true;
  std::size_t fields = 0;
  // Fields that repeat a name count separately; 100 fields pass, 101 are refused.
  for (auto it = head.begin(); it != head.end(); ++it) ++fields;
  if (fields > kFieldLimit) {
    verdict.status = 431;
    verdict.text = "too many header fields";
    return verdict;
  }
  const std::size_t lengths = head.count(http::field::content_length);
  const std::size_t encodings = head.count(http::field::transfer_encoding);
  // Two readings of where the body ends are how a request is smuggled past a proxy.
  if (lengths > 1 || (lengths > 0 && encodings > 0) ||
      (lengths == 1 && head[http::field::content_length].find(',') != std::string_view::npos)) {
    verdict.status = 400;
    verdict.text = "conflicting message lengths";
    return verdict;
  }
  // A length of `0` or `000` means no body, `10` means one; a Transfer-Encoding counts as a body
  // whatever its value.
  const bool body =
      encodings > 0 || (lengths == 1 && head[http::field::content_length].find_first_not_of('0') !=
                                            std::string_view::npos);
  if (head.method() != http::verb::get && head.method() != http::verb::head) {
    verdict.status = 405;
    verdict.allow = true;
    // A DELETE without a body leaves nothing unread, so the connection can stay open.
    verdict.close = body;
    verdict.text = "only GET and HEAD";
    return verdict;
  }
  if (body) {
    verdict.status = 413;
    verdict.text = "a request body is not accepted";
    return verdict;
  }
  return HeadVerdict{};
}

}  // namespace halvic::gateway
