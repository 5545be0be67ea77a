// How the gateway answers a GET or HEAD for a stream, decided from the request's Range and
// conditional headers and the stream's facts, before any byte is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/gateway/stream_facts.h"

namespace halvic::gateway {

struct StreamRequest {
  std::string_view range;  // the Range header's value, empty when absent
  bool has_range = false;
  std::string_view if_range;
  bool has_if_range = false;
  std::string_view if_none_match;
  bool has_if_none_match = false;
};

struct StreamPlan {
  int status = 200;  // 200, 206, 304 or 416
  std::uint64_t first = 0;
  // Bytes of the body from `first`; none when the size is unknown (chunked to the end).
  std::optional<std::uint64_t> count;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type and -Length
  std::string note;                                          // for the request's log line
};

// `etag` and `last_modified` are empty where they are not known. `max_age` goes into the
// Cache-Control of a stream with a size; a stream without one (which may grow) is not stored.
StreamPlan PlanStream(const StreamRequest& request, const StreamFacts& facts, std::string_view etag,
                      std::string_view last_modified, std::uint32_t max_age);

}  // namespace halvic::gateway
