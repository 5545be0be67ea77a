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

// Notes, from the bytes as they are read, where each MPEG-TS program association table begins
// and where the video's packets start a random access point (its key frames, as the muxer
// flagged them).
class TsWatch {
 public:
  explicit TsWatch(int video_pid) : video_pid_(video_pid) {}

  void Take(std::int64_t offset, const std::uint8_t* data, int size) {
    const std::int64_t end = offset + size;
    // A packet header cut by the end of the last read.
    if (carry_size_ > 0 && offset == carry_at_ + carry_size_) {
      std::uint8_t head[kHead] = {};
      int have = carry_size_;
      std::copy(carry_, carry_ + have, head);
      for (int i = 0; have < kHead && i < size; ++i) head[have++] = data[i];
      if (have == kHead) Check(carry_at_, head);
    }
    carry_size_ = 0;
    std::int64_t at = (offset + kTsPacket - 1) / kTsPacket * kTsPacket;
    for (; at + kHead <= end; at += kTsPacket) Check(at, data + (at - offset));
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
  bool RandomAccessAt(std::int64_t pos) const {
    return std::binary_search(random_access_.begin(), random_access_.end(), pos);
  }
  bool AnyRandomAccess() const { return !random_access_.empty(); }

 private:
  static constexpr int kHead = 6;  // header and the adaptation field's length and flags

  void Check(std::int64_t at, const std::uint8_t* head) {
    if (head[0] != 0x47 || (head[1] & 0x40) == 0) return;  // no sync, or no unit starts here
    const int pid = ((head[1] & 0x1f) << 8) | head[2];
    if (pid == 0 && (pats_.empty() || at > pats_.back())) pats_.push_back(at);
    const bool adaptation = (head[3] & 0x20) != 0;
    if (pid == video_pid_ && adaptation && head[4] > 0 && (head[5] & 0x40) != 0 &&
        (random_access_.empty() || at > random_access_.back())) {
      random_access_.push_back(at);
    }
  }
  const int video_pid_;
  std::vector<std::int64_t> pats_;
  std::vector<std::int64_t> random_access_;
  std::uint8_t carry_[kHead] = {};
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

namespace {

// Reopens a demuxer's source from its first byte, parsing frames or not.
std::unique_ptr<AvInput> Reopen(std::unique_ptr<AvInput> input, bool container_packets,
                                std::string* error) {
  auto source = AvInput::Close(std::move(input));
  if (source->Seek(0) != 0) {
    *error = "the film cannot be read from its start";
    return nullptr;
  }
  ProbeLimits limits;
  limits.container_packets = container_packets;
  return AvInput::Open(std::move(source), limits, error);
}

// One pass over the film for its key frames. In MPEG-TS with `random_access`, the key frames
// are the video packets that start where the muxer set the random access flag.
bool Scan(AvInput& input, FilmIndex* index, bool random_access, std::string* error);

}  // namespace

std::unique_ptr<FilmIndex> IndexFilm(std::unique_ptr<ByteSource> source, std::string* error) {
  const std::int64_t size = source->Size();
  auto input = AvInput::Open(std::move(source), ProbeLimits{}, error);
  if (!input) return nullptr;
  auto index = std::make_unique<FilmIndex>();
  index->video_stream = Describe(input->format(), size, &index->info);
  if (index->video_stream < 0) {
    *error = "the film holds no video stream";
    return nullptr;
  }
  if (index->info.way != PlayWay::kByteRangeHls) {
    return Scan(*input, index.get(), false, error) ? std::move(index) : nullptr;
  }
  // MPEG-TS is read as its packets are, unparsed (see container_packets), several times faster,
  // with the key frames the muxer flagged; where it flagged none, again with the parsers.
  for (const bool raw : {true, false}) {
    input = Reopen(std::move(input), raw, error);
    if (!input) return nullptr;
    FilmInfo info;
    if (Describe(input->format(), size, &info) != index->video_stream) {
      *error = "the film's streams differ from one reading to the next";
      return nullptr;
    }
    index->key_frames.clear();
    if (Scan(*input, index.get(), raw, error)) return index;
    if (!raw || !index->key_frames.empty()) return nullptr;
  }
  return nullptr;
}

namespace {

bool Scan(AvInput& input, FilmIndex* index, bool random_access, std::string* error) {
  const bool ts = index->info.way == PlayWay::kByteRangeHls;
  AVFormatContext* format = input.format();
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
  TsWatch packets(ts ? format->streams[index->video_stream]->id : -1);
  if (ts) {
    input.WatchReads([&packets](std::int64_t offset, const std::uint8_t* data, int length) {
      packets.Take(offset, data, length);
    });
  }
  // From the first byte: probing has read ahead, and its packets are not handed out again.
  if (av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) < 0 &&
      av_seek_frame(format, index->video_stream, INT64_MIN, AVSEEK_FLAG_BACKWARD) < 0) {
    *error = "the film cannot be read from its start";
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  std::int64_t end = AV_NOPTS_VALUE;
  int code = 0;
  auto& keys = index->key_frames;
  // Where each packet begins and its presentation time, for the earliest time of each
  // segment's bytes: known only once the key frames and their tables are.
  // Transcoded segments begin with their key frame, whatever lies in the source's bytes.
  struct Placed {
    std::int64_t pos;
    double time;
  };
  std::vector<Placed> placed;
  const bool byte_ranges = index->info.way == PlayWay::kByteRangeHls;
  const auto note_time = [&](std::int64_t pos, double time) {
    if (pos >= 0 && byte_ranges) placed.push_back({pos, time});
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
        const bool key = random_access ? packets.RandomAccessAt(packet->pos)
                                       : (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (key && packet->pos >= 0 &&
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
  input.WatchReads(nullptr);
  if (code != AVERROR_EOF || input.source_error() != 0) {
    *error = "the film could not be read to its end";
    return false;
  }
  if (index->key_frames.empty()) {
    *error = "the film's video has no key frame";
    return false;
  }
  if (ts) {
    for (KeyFrame& key : index->key_frames) key.start_pos = packets.TablesBefore(key.pos);
  }
  // Each key frame's span of bytes, from its tables to the next one's; before the first
  // counts for the first.
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return a.pos < b.pos; });
  std::size_t span = 0;
  for (const Placed& at : placed) {
    while (span + 1 < keys.size() && at.pos >= keys[span + 1].start_pos) ++span;
    keys[span].earliest = std::min(keys[span].earliest, at.time);
  }
  index->end_time = static_cast<double>(end) * unit;
  const double first = index->key_frames.front().earliest;
  if (index->end_time > first) index->info.duration = index->end_time - first;
  return true;
}

}  // namespace

}  // namespace halvic::gateway::site
