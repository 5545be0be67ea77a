/*
 * Turns a request's conditional headers and a stream's facts into a status, a byte span and
 * response headers, without any I/O. The checks run in a fixed order, each able to end the plan:
 * unknown size, If-None-Match, whether ranges apply at all, If-Range, then the range itself. The
 * headers added before an early return stay in the plan, so a 304 or 416 still carries the cache
 * headers.
 */
#include "tool/gateway/stream_answer.h"

#include "tool/gateway/byte_range.h"
#include "tool/gateway/cache_validators.h"
#include "tool/gateway/request_path.h"

namespace halvic::gateway {

StreamPlan PlanStream(const StreamRequest& request, const StreamFacts& facts, std::string_view etag,
                      std::string_view last_modified, std::uint32_t max_age) {
  StreamPlan plan;
  plan.count = facts.size;
  // Tests whether the size is known, not whether it is zero: an empty file goes on below with a
  // count of 0.
  if (!facts.size) {
    plan.headers.emplace_back("Cache-Control", "no-store");
    return plan;
  }
  plan.headers.emplace_back("Cache-Control", "public, max-age=" + std::to_string(max_age));
  if (!etag.empty()) plan.headers.emplace_back("ETag", std::string(etag));
  if (!last_modified.empty())
    plan.headers.emplace_back("Last-Modified", std::string(last_modified));
  if (facts.SeeksByBytes()) plan.headers.emplace_back("Accept-Ranges", "bytes");
  // Comes before the range checks, so a matching tag gives 304 even when a Range was sent too.
  if (request.has_if_none_match && !etag.empty() && NoneMatches(request.if_none_match, etag)) {
    plan.status = 304;
    plan.count = 0;
    plan.note = "not modified";
    return plan;
  }
  if (!facts.SeeksByBytes() || !request.has_range) return plan;
  // A Range under an If-Range that names another version gets the whole body.
  if (request.has_if_range && !IfRangeMatches(request.if_range, etag, last_modified)) {
    plan.note = "if-range differs";
    return plan;
  }
  const RangeChoice range = ChooseRange(request.range, *facts.size);
  const std::string size_text = std::to_string(*facts.size);
  if (range.kind == RangeChoice::Kind::kUnsatisfiable) {
    plan.status = 416;
    plan.count = 0;
    plan.headers.emplace_back("Content-Range", "bytes */" + size_text);
    plan.note = "unsatisfiable " + Printable(request.range);
    return plan;
  }
  if (range.kind == RangeChoice::Kind::kPart) {
    plan.status = 206;
    plan.first = range.first;
    // The last byte is inclusive: a first of 0 and a last of 99 in a 1000-byte stream give "bytes
    // 0-99/1000".
    plan.count = range.length();
    std::string span = std::to_string(range.first);
    span += '-';
    span += std::to_string(range.last);
    plan.headers.emplace_back("Content-Range", "bytes " + span + "/" + size_text);
    plan.note = "range " + span;
  }
  // A range of neither kind above leaves the plan at 200 with the whole body.
  return plan;
}

}  // namespace halvic::gateway
