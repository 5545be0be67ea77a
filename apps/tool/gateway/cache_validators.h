// What lets a cache in front keep and revalidate the gateway's answers: a strong ETag for a
// stream's bytes, its Last-Modified date, and the If-Range and If-None-Match checks.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "tool/gateway/stream_facts.h"

namespace halvic::gateway {

// A strong entity tag (quotes included) from what identifies the stream's bytes: its path, its
// size and frame size, and the whole detail text, which carries whatever the server says of the
// file's version. The same stream gives the same tag from every gateway over the same server.
std::string StrongEtag(std::string_view path, const StreamFacts& facts, std::string_view detail);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::time_t when);

// Whether a Range may be served under this If-Range value: an entity tag that is the stream's
// (strongly compared: a weak tag never matches), or a date that is exactly its Last-Modified.
bool IfRangeMatches(std::string_view if_range, std::string_view etag,
                    std::string_view last_modified);

// Whether an If-None-Match value names the stream's tag (weakly compared, as for GET), or is `*`.
bool NoneMatches(std::string_view if_none_match, std::string_view etag);

}  // namespace halvic::gateway
