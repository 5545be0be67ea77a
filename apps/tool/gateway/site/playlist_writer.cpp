/*
 * Groups a film's key frames into segments and prints them as an HLS playlist. PlanSegments picks
 * the key frames that begin a segment, then derives times and byte ranges from neighbouring
 * borders, so one segment ends where the next begins. WritePlaylist takes that result unchanged;
 * its order gives the numbers of transcoded segments.
 */
#include "tool/gateway/site/playlist_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace halvic::gateway::site {

namespace {

std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

}  // namespace

std::vector<Segment> PlanSegments(const FilmIndex& index, std::int64_t size, SegmentRule rule) {
  const auto& keys = index.key_frames;
  std::vector<std::size_t> borders;
  if (keys.empty()) return {};
  borders.push_back(0);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // With the default rule, key frames at 0, 2, 4, 5 and 9 s give borders at 0, 4 and 9; the
    // small tolerance keeps a distance of 4 s that rounding left just below it. If the film ends
    // at 10 s, the tail of 1 s is too short and the border at 9 goes again.
    if (keys[i].time - keys[borders.back()].time >= rule.shortest - 1e-6) borders.push_back(i);
  }
  if (borders.size() > 1 && index.end_time - keys[borders.back()].time < rule.shortest_last) {
    borders.pop_back();
  }
  // A segment starts, for a player that begins with it, at the earliest time in its bytes.
  std::vector<double> starts;
  for (std::size_t n = 0; n < borders.size(); ++n) {
    const std::size_t until = n + 1 < borders.size() ? borders[n + 1] : keys.size();
    double start = keys[borders[n]].earliest;
    // Bytes after a later key frame of the same segment may hold an earlier time, so all of its
    // key frames are asked.
    for (std::size_t k = borders[n]; k < until; ++k) start = std::min(start, keys[k].earliest);
    starts.push_back(start);
  }
  std::vector<Segment> segments;
  segments.reserve(borders.size());
  for (std::size_t n = 0; n < borders.size(); ++n) {
    const KeyFrame& key = keys[borders[n]];
    const bool last = n + 1 == borders.size();
    Segment segment;
    segment.key_frame = borders[n];
    segment.start_pts = key.pts;
    segment.start = starts[n];
    segment.end_pts = last ? std::numeric_limits<std::int64_t>::max() : keys[borders[n + 1]].pts;
    const double end = last ? index.end_time : starts[n + 1];
    // Measured between starts, not key frame times, so that the durations add up along the
    // playlist; reordered starts give 0, not a negative length.
    segment.duration = std::max(0.0, end - starts[n]);
    segment.offset = n == 0 ? 0 : key.start_pos;
    const std::int64_t next = last ? size : keys[borders[n + 1]].start_pos;
    segment.length = std::max<std::int64_t>(0, next - segment.offset);
    segments.push_back(segment);
  }
  return segments;
}

std::string WritePlaylist(const std::vector<Segment>& segments, SegmentForm form,
                          std::string_view byte_url) {
  double longest = 1;
  for (const Segment& segment : segments) longest = std::max(longest, segment.duration);
  std::string text = "#EXTM3U\n";
  // Byte ranges came with version 4.
  text += form == SegmentForm::kByteRange ? "#EXT-X-VERSION:4\n" : "#EXT-X-VERSION:3\n";
  // The tag takes whole seconds and no segment may exceed it, so 5.2 becomes 6.
  text += "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<long>(std::ceil(longest))) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const Segment& segment = segments[n];
    text += "#EXTINF:" + Seconds(segment.duration) + ",\n";
    if (form == SegmentForm::kByteRange) {
      text += "#EXT-X-BYTERANGE:" + std::to_string(segment.length) + "@" +
              std::to_string(segment.offset) + "\n";
      text += byte_url;
      text += "\n";
    } else {
      text += std::to_string(n) + ".ts\n";
    }
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

}  // namespace halvic::gateway::site
