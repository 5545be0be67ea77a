// One HLS segment of a film browsers cannot decode, made on request: decoded from its key frame
// and encoded to H.264 (libx264) and AAC in MPEG-TS. Timestamps are the source's own, so the
// segments join into one timeline and a seek lands where the playlist says.
#pragma once

#include <memory>
#include <string>

#include "tool/gateway/site/byte_source.h"
#include "tool/gateway/site/film_index.h"
#include "tool/gateway/site/playlist_writer.h"

namespace halvic::gateway::site {

struct TranscodeSettings {
  const char* preset = "ultrafast";
  int threads = 1;  // each transcode keeps to one core; how many run at once is bounded above
  int audio_bit_rate = 128000;
};

// The segment's MPEG-TS bytes in `*out`; false with `*error` when it cannot be made.
bool TranscodeSegment(std::unique_ptr<ByteSource> source, const FilmIndex& index,
                      const Segment& segment, const TranscodeSettings& settings, std::string* out,
                      std::string* error);

}  // namespace halvic::gateway::site
