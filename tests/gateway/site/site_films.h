// Small films made by Debian's ffmpeg once per test program, and ffprobe's view of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvic::test {

// The directory holding the films (made on first use): "ts.ts" (H.264 + AAC in MPEG-TS, a key
// frame every 30 frames at 25 fps), "ps.mpg" (MPEG-2 video + MP2 in MPEG-PS, open GOPs of 12),
// "mp4.mp4" (H.264 + AAC), "sound.mp3" (no video), "junk.bin" (no container).
const std::string& FilmDirectory();

struct ProbedPacket {
  std::int64_t pts = 0;
  std::int64_t pos = -1;
  bool key = false;
};

// ffprobe's video packets of a file, in file order.
std::vector<ProbedPacket> ProbeVideoPackets(const std::string& file);
// ffprobe's decoded video frames' pts, in presentation order.
std::vector<std::int64_t> ProbeVideoFramePts(const std::string& file);
// The output of a shell command; empty when it fails.
std::string CommandOutput(const std::string& command);

}  // namespace halvic::test
