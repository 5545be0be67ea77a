// What the site knows of a film: its container and codecs (probed), how a browser can play it,
// and, for HLS, each key frame's time and byte offset (one pass over the film).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/gateway/site/byte_source.h"

namespace halvic::gateway::site {

enum class PlayWay {
  kDirect,         // the file itself: a container and codecs browsers decode
  kByteRangeHls,   // H.264 (+AAC/MP3) in MPEG-TS: a playlist of byte ranges of the file
  kTranscodedHls,  // anything else with video: segments transcoded to H.264 + AAC on request
  kNone,           // nothing a browser can be given; `why` says what is missing
};

struct FilmInfo {
  std::string container;    // FFmpeg's short name: "mpegts", "mpeg", "matroska,webm", ...
  std::string format;       // for people: "MPEG-TS, H.264 640x360, AAC"
  std::string video_codec;  // FFmpeg's codec names; empty when the film has no such stream
  std::string audio_codec;
  int width = 0;
  int height = 0;
  double duration = 0;     // seconds, 0 when unknown
  std::int64_t size = -1;  // bytes, -1 when unknown
  PlayWay way = PlayWay::kNone;
  std::string why;  // for kNone
};

struct KeyFrame {
  std::int64_t pts = 0;  // in the video stream's time base
  std::int64_t pos = 0;  // byte offset of the packet that holds it
  // Where a byte range that plays from it begins: in MPEG-TS the tables (PAT, PMT) written just
  // before it, without which a player that starts there cannot find the streams.
  std::int64_t start_pos = 0;
  double time = 0;  // seconds
  // The earliest presentation time, sound or picture, of the packets that begin in its bytes
  // (up to the next key frame's): where a player starting there puts it. Before the first key
  // frame's bytes counts for the first.
  double earliest = 0;
};

struct FilmIndex {
  FilmInfo info;
  int video_stream = -1;
  int time_base_num = 1;  // the video stream's
  int time_base_den = 1;
  std::vector<KeyFrame> key_frames;
  double end_time = 0;  // seconds: the last video frame's end
  // The film's length as a player counts it: from the first key frame's earliest time to the end.
};

// Probes the container and streams (a few MiB at most) and decides the way to play it. On
// failure the info's way is kNone and `why` says what went wrong.
FilmInfo ProbeFilm(std::unique_ptr<ByteSource> source);

// Reads every video packet once for the key frames. nullptr with `*error` when the film cannot
// be read or holds no key frame.
std::unique_ptr<FilmIndex> IndexFilm(std::unique_ptr<ByteSource> source, std::string* error);

// The way for a container and its codecs, and why there is none where none fits.
PlayWay ChooseWay(const FilmInfo& info, std::string* why);

}  // namespace halvic::gateway::site
