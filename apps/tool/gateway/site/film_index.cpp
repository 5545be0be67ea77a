#include "tool/gateway/site/film_index.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "tool/gateway/site/av_input.h"

namespace halvic::gateway::site {

namespace {

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string ContainerTitle(std::string_view container) {
  if (container == "mpegts") return "MPEG-TS";
  if (container == "mpeg") return "MPEG-PS";
  if (container == "mov,mp4,m4a,3gp,3g2,mj2") return "MP4";
  if (container == "matroska,webm") return "Matroska/WebM";
  if (container == "avi") return "AVI";
  return std::string(container);
}

std::string CodecTitle(const AVCodecParameters* codec) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->codec_id);
  if (descriptor == nullptr) return "unknown";
  const std::string_view name = descriptor->name;
  if (name == "h264") return "H.264";
  if (name == "hevc") return "H.265";
  if (name == "mpeg2video") return "MPEG-2 video";
  if (name == "mpeg1video") return "MPEG-1 video";
  if (name == "mp2") return "MP2";
  if (name == "mp3") return "MP3";
  if (name == "aac") return "AAC";
  if (name == "ac3") return "AC-3";
  if (name == "vp9") return "VP9";
  if (name == "vp8") return "VP8";
  if (name == "av1") return "AV1";
  if (name == "opus") return "Opus";
  if (name == "vorbis") return "Vorbis";
  return std::string(name);
}

// Fills the info from a probed demuxer; returns the video stream's number, -1 for none.
int Describe(const AVFormatContext* format, std::int64_t size, FilmInfo* info) {
  info->container = format->iformat->name;
  info->size = size;
  const int video = av_find_best_stream(const_cast<AVFormatContext*>(format), AVMEDIA_TYPE_VIDEO,
                                        -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(const_cast<AVFormatContext*>(format), AVMEDIA_TYPE_AUDIO,
                                        -1, video, nullptr, 0);
  info->format = ContainerTitle(info->container);
  if (video >= 0) {
    const AVCodecParameters* codec = format->streams[video]->codecpar;
    info->video_codec = avcodec_get_name(codec->codec_id);
    info->width = codec->width;
    info->height = codec->height;
    info->format += ", " + CodecTitle(codec) + " " + std::to_string(codec->width) + "x" +
                    std::to_string(codec->height);
  }
  if (audio >= 0) {
    const AVCodecParameters* codec = format->streams[audio]->codecpar;
    info->audio_codec = avcodec_get_name(codec->codec_id);
    info->format += ", " + CodecTitle(codec);
  }
  if (format->duration > 0) info->duration = static_cast<double>(format->duration) / AV_TIME_BASE;
  info->way = ChooseWay(*info, &info->why);
  return video >= 0 ? video : -1;
}

constexpr int kTsPacket = 188;
// How far before a key frame its tables may lie: PAT, PMT, SDT and a few more packets.
constexpr std::int64_t kTablesReach = 8 * kTsPacket;

// Notes where each MPEG-TS program association table begins, from the bytes as they are read.
class PatWatch {
 public:
  void Take(std::int64_t offset, const std::uint8_t* data, int size) {
    const std::int64_t end = offset + size;
    // A packet header cut by the end of the last read.
    if (carry_size_ > 0 && offset == carry_at_ + carry_size_) {
      std::uint8_t head[3] = {};
      int have = carry_size_;
      std::copy(carry_, carry_ + have, head);
      for (int i = 0; have < 3 && i < size; ++i) head[have++] = data[i];
      if (have == 3) Check(carry_at_, head);
    }
    carry_size_ = 0;
    std::int64_t at = (offset + kTsPacket - 1) / kTsPacket * kTsPacket;
    for (; at + 3 <= end; at += kTsPacket) Check(at, data + (at - offset));
    if (at < end) {
      carry_at_ = at;
      carry_size_ = static_cast<int>(end - at);
      std::copy(data + (at - offset), data + size, carry_);
    }
  }
  // The start of a key frame's tables: the last PAT shortly before it, else the frame itself.
  std::int64_t TablesBefore(std::int64_t pos) const {
    const auto after = std::upper_bound(pats_.begin(), pats_.end(), pos);
    if (after == pats_.begin()) return pos;
    const std::int64_t pat = *(after - 1);
    return pos - pat <= kTablesReach ? pat : pos;
  }

 private:
  void Check(std::int64_t at, const std::uint8_t* head) {
    // Sync byte, payload unit start, PID 0.
    if (head[0] == 0x47 && (head[1] & 0x40) != 0 && (head[1] & 0x1f) == 0 && head[2] == 0 &&
        (pats_.empty() || at > pats_.back())) {
      pats_.push_back(at);
    }
  }
  std::vector<std::int64_t> pats_;
  std::uint8_t carry_[3] = {};
  std::int64_t carry_at_ = 0;
  int carry_size_ = 0;
};

}  // namespace

PlayWay ChooseWay(const FilmInfo& info, std::string* why) {
  const std::string_view video = info.video_codec;
  const std::string_view audio = info.audio_codec;
  const bool browser_video = OneOf(video, {"h264", "vp8", "vp9", "av1"});
  const bool browser_audio = OneOf(audio, {"", "aac", "mp3", "opus", "vorbis", "flac"});
  if ((info.container == "mov,mp4,m4a,3gp,3g2,mj2" || info.container == "matroska,webm") &&
      browser_video && browser_audio) {
    return PlayWay::kDirect;
  }
  if (info.container == "mpegts" && video == "h264" && OneOf(audio, {"", "aac", "mp3"})) {
    return PlayWay::kByteRangeHls;
  }
  if (video.empty()) {
    *why = "it holds no video stream";
    return PlayWay::kNone;
  }
  if (avcodec_find_decoder_by_name(info.video_codec.c_str()) == nullptr) {
    *why = "its video codec (" + info.video_codec + ") cannot be decoded by the gateway";
    return PlayWay::kNone;
  }
  if (avcodec_find_encoder_by_name("libx264") == nullptr) {
    *why = "browsers cannot decode " + info.format + ", and the gateway has no H.264 encoder";
    return PlayWay::kNone;
  }
  return PlayWay::kTranscodedHls;
}

FilmInfo ProbeFilm(std::unique_ptr<ByteSource> source) {
  FilmInfo info;
  const std::int64_t size = source->Size();
  std::string error;
  const auto input = AvInput::Open(std::move(source), ProbeLimits{}, &error);
  if (!input) {
    info.size = size;
    info.format = "unknown";
    info.why = error;
    return info;
  }
  Describe(input->format(), size, &info);
  return info;
}

std::unique_ptr<FilmIndex> IndexFilm(std::unique_ptr<ByteSource> source, std::string* error) {
  const std::int64_t size = source->Size();
  const auto input = AvInput::Open(std::move(source), ProbeLimits{}, error);
  if (!input) return nullptr;
  AVFormatContext* format = input->format();
  auto index = std::make_unique<FilmIndex>();
  index->video_stream = Describe(format, size, &index->info);
  if (index->video_stream < 0) {
    *error = "the film holds no video stream";
    return nullptr;
  }
  const AVStream* video = format->streams[index->video_stream];
  index->time_base_num = video->time_base.num;
  index->time_base_den = video->time_base.den;
  const double unit = av_q2d(video->time_base);
  // For a last packet that carries no duration.
  const AVRational rate =
      video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
  const std::int64_t frame_ticks =
      rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), video->time_base) : 0;
  // Only the video's packets matter: the demuxer skips assembling the others.
  // In MPEG-TS the sound's times matter too: a player starting in a byte range takes its
  // earliest timestamp, sound or picture, as the segment's start.
  const int audio =
      index->info.way == PlayWay::kByteRangeHls
          ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, index->video_stream, nullptr, 0)
          : -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const int number = static_cast<int>(i);
    if (number != index->video_stream && number != audio) {
      format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  PatWatch pats;
  const bool ts = index->info.container == "mpegts";
  if (ts) {
    input->WatchReads([&pats](std::int64_t offset, const std::uint8_t* data, int length) {
      pats.Take(offset, data, length);
    });
  }
  // From the first byte: probing has read ahead, and its packets are not handed out again.
  if (av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) < 0 &&
      av_seek_frame(format, index->video_stream, INT64_MIN, AVSEEK_FLAG_BACKWARD) < 0) {
    *error = "the film cannot be read from its start";
    return nullptr;
  }
  AVPacket* packet = av_packet_alloc();
  std::int64_t end = AV_NOPTS_VALUE;
  int code = 0;
  auto& keys = index->key_frames;
  // The earliest presentation time of the packets before the first key frame.
  double head_earliest = std::numeric_limits<double>::infinity();
  // A packet's time counts for the span of key frame bytes it begins in.
  // Transcoded segments begin with their key frame, whatever lies in the source's bytes.
  const bool byte_ranges = index->info.way == PlayWay::kByteRangeHls;
  const auto note_time = [&](std::int64_t pos, double time) {
    if (pos < 0 || !byte_ranges) return;
    auto span = keys.rbegin();
    while (span != keys.rend() && pos < span->pos) ++span;
    if (span == keys.rend()) {
      head_earliest = std::min(head_earliest, time);
    } else {
      span->earliest = std::min(span->earliest, time);
    }
  };
  while ((code = av_read_frame(format, packet)) >= 0) {
    if (packet->stream_index == audio && packet->pts != AV_NOPTS_VALUE) {
      note_time(packet->pos,
                static_cast<double>(packet->pts) * av_q2d(format->streams[audio]->time_base));
    } else if (packet->stream_index == index->video_stream) {
      const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (pts != AV_NOPTS_VALUE) {
        // A key frame at or before the last one kept (a repeated or reordered timestamp) would
        // give a segment no length.
        if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && packet->pos >= 0 &&
            (index->key_frames.empty() || pts > index->key_frames.back().pts)) {
          const double time = static_cast<double>(pts) * unit;
          keys.push_back({pts, packet->pos, packet->pos, time, time});
        }
        note_time(packet->pos, static_cast<double>(pts) * unit);
        const std::int64_t length = packet->duration > 0 ? packet->duration : frame_ticks;
        end = std::max(end == AV_NOPTS_VALUE ? pts : end, pts + length);
      }
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (code != AVERROR_EOF || input->source_error() != 0) {
    *error = "the film could not be read to its end";
    return nullptr;
  }
  if (index->key_frames.empty()) {
    *error = "the film's video has no key frame";
    return nullptr;
  }
  if (ts) {
    for (KeyFrame& key : index->key_frames) key.start_pos = pats.TablesBefore(key.pos);
  }
  keys.front().earliest = std::min(keys.front().earliest, head_earliest);
  index->end_time = static_cast<double>(end) * unit;
  const double first = index->key_frames.front().earliest;
  if (index->end_time > first) index->info.duration = index->end_time - first;
  return index;
}

}  // namespace halvic::gateway::site
