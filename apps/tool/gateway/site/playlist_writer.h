// HLS VOD playlists from a film's key frames: segments of about 4 to 6 seconds that begin on key
// frames, each with its exact length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool/gateway/site/film_index.h"

namespace halvic::gateway::site {

struct Segment {
  std::size_t key_frame = 0;   // the index of the key frame it begins with
  std::int64_t start_pts = 0;  // in the video's time base: [start_pts, end_pts)
  std::int64_t end_pts = 0;    // INT64_MAX for the last
  double start = 0;            // seconds
  double duration = 0;
  std::int64_t offset = 0;  // its bytes in the original: [offset, offset + length)
  std::int64_t length = 0;
};

struct SegmentRule {
  double shortest = 4.0;       // a segment ends on the first key frame this far from its start
  double shortest_last = 2.0;  // a shorter tail joins the segment before it
};

// The segments of a film: the first starts at byte 0 (so it holds the container's tables), each
// next one at a key frame's packet, the last runs to `size` bytes and to the index's end time.
std::vector<Segment> PlanSegments(const FilmIndex& index, std::int64_t size, SegmentRule rule = {});

enum class SegmentForm {
  kByteRange,   // every segment a byte range of `byte_url`
  kTranscoded,  // segment N at "N.ts", beside the playlist
};

std::string WritePlaylist(const std::vector<Segment>& segments, SegmentForm form,
                          std::string_view byte_url);

}  // namespace halvic::gateway::site
