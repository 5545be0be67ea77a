/*
 * Makes one segment of a film into MPEG-TS with H.264 and AAC, held in a string. TranscodeSegment
 * opens the source, seeks to a point ahead of the segment and hands the demuxer to a Job. The Job
 * sends packets through decoder, converter and encoder into a MemoryMuxer, cutting pictures by
 * timestamp and sound on a fixed grid of encoder frames. Segments are made independently of one
 * another, so the cuts must come out the same from either side of a border. Encoders are opened
 * before the output's streams, and flushed before its trailer.
 */
#include "tool/gateway/site/segment_transcoder.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "tool/gateway/site/av_input.h"

namespace halvic::gateway::site {

namespace {

constexpr int kOutputBuffer = 64 * 1024;
// Seconds of film read ahead of a segment's start, to catch sound stored before its pictures.
constexpr double kSoundLead = 1.0;

// The FFmpeg calls that take a pointer's address also set it to null; here they clear the
// deleter's own parameter, which is why it is passed by value.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// An MPEG-TS muxer writing into a string.
class MemoryMuxer {
 public:
  // The string is borrowed and appended to, so it must outlive the muxer.
  explicit MemoryMuxer(std::string* out) : out_(out) {}
  // A format context does not free an I/O context it was given, so both are released here. This
  // also cleans up after a Create that stopped halfway.
  ~MemoryMuxer() {
    if (format_ != nullptr) avformat_free_context(format_);
    if (io_ != nullptr) {
      // Freed through the context, because FFmpeg may have replaced the buffer Create allocated;
      // avio_context_free leaves the buffer to its owner.
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }
  MemoryMuxer(const MemoryMuxer&) = delete;
  MemoryMuxer& operator=(const MemoryMuxer&) = delete;

  bool Create() {
    if (avformat_alloc_output_context2(&format_, nullptr, "mpegts", nullptr) < 0) return false;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kOutputBuffer));
    if (buffer == nullptr) return false;
    // Opened for writing, with no read or seek callback: the output is a plain stream that the
    // muxer cannot go back in.
    io_ = avio_alloc_context(buffer, kOutputBuffer, 1, out_, nullptr, &MemoryMuxer::Write, nullptr);
    if (io_ == nullptr) {
      // No context took the buffer over, so the destructor would not find it.
      av_free(buffer);
      return false;
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
  }
  AVFormatContext* format() const { return format_; }

 private:
  // Called by FFmpeg whenever its buffer is flushed; returning the full size tells it that all
  // bytes were taken.
  static int Write(void* opaque, std::uint8_t* data, int size) {
    static_cast<std::string*>(opaque)->append(reinterpret_cast<const char*>(data),
                                              static_cast<std::size_t>(size));
    return size;
  }
  std::string* out_;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
};

// The work on a single segment, to be run once: the fields hold its progress and are not reset.
// The input must already be positioned at or before the segment.
class Job {
 public:
  Job(AVFormatContext* input, const Segment& segment, const TranscodeSettings& settings,
      std::int64_t first_video_pos, std::string* out)
      : input_(input),
        segment_(segment),
        settings_(settings),
        first_video_pos_(first_video_pos),
        muxer_(out) {}

  bool Run(int video, int audio, std::string* error) {
    video_ = video;
    audio_ = audio;
    // OpenAudio may set audio_ to -1 and still succeed, so from here on the field counts, not the
    // parameter.
    if (!OpenVideo(error) || (audio_ >= 0 && !OpenAudio(error))) return false;
    if (!muxer_.Create()) return Fail(error, "the output could not be made");
    // The streams copy their parameters from the encoders, which therefore have to be open by now.
    if (!AddStreams(error)) return false;
    AVDictionary* options = nullptr;
    // The source's timestamps as they are: no muxing delay added, so segments join.
    av_dict_set(&options, "mpegts_copyts", "1", 0);
    // Each segment's continuity counters start anew: marked, so a player that reads the
    // segments as one stream does not drop their first packets as lost ones.
    av_dict_set(&options, "mpegts_flags", "+initial_discontinuity", 0);
    const int code = avformat_write_header(muxer_.format(), &options);
    // The header call leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (code < 0) return Fail(error, "the output header: " + AvErrorText(code));
    if (!Pump(error)) return false;
    // Both encoders hold back frames; these must reach the muxer before the trailer closes the
    // output.
    if (!FlushVideo(error) || !FlushAudio(error)) return false;
    // Also flushes the I/O buffer: until then the last bytes may be missing from the string.
    const int trailer = av_write_trailer(muxer_.format());
    if (trailer < 0) return Fail(error, "the output trailer: " + AvErrorText(trailer));
    return true;
  }

 private:
  static bool Fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
  }

  bool OpenVideo(std::string* error) {
    const AVStream* stream = input_->streams[video_];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return Fail(error, "no decoder for the video");
    video_decoder_.reset(avcodec_alloc_context3(decoder));
    if (!video_decoder_ ||
        avcodec_parameters_to_context(video_decoder_.get(), stream->codecpar) < 0) {
      return Fail(error, "the video decoder could not be set up");
    }
    video_decoder_->thread_count = settings_.threads;
    video_decoder_->pkt_timebase = stream->time_base;
    if (avcodec_open2(video_decoder_.get(), decoder, nullptr) < 0) {
      return Fail(error, "the video decoder could not be opened");
    }
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (encoder == nullptr) return Fail(error, "no H.264 encoder (libx264)");
    video_encoder_.reset(avcodec_alloc_context3(encoder));
    if (!video_encoder_) return Fail(error, "out of memory");
    AVCodecContext* enc = video_encoder_.get();
    // Even sizes: 4:2:0 needs them.
    enc->width = stream->codecpar->width & ~1;
    // Clearing the lowest bit turns 481 into 480; EncodeVideo then scales the pictures to fit.
    enc->height = stream->codecpar->height & ~1;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    // Sharing the source's time base lets picture timestamps, the segment's borders and the
    // encoder's input be compared and passed on without conversion.
    enc->time_base = stream->time_base;
    enc->framerate = av_guess_frame_rate(input_, const_cast<AVStream*>(stream), nullptr);
    enc->sample_aspect_ratio = stream->codecpar->sample_aspect_ratio;
    enc->thread_count = settings_.threads;
    // One key frame per segment, at its start: the next segment brings the next.
    enc->gop_size = 250;
    av_opt_set(enc->priv_data, "preset", settings_.preset, 0);
    av_opt_set(enc->priv_data, "forced-idr", "1", 0);
    // X264PARAMS
    if (avcodec_open2(enc, encoder, nullptr) < 0) {
      return Fail(error, "the H.264 encoder could not be opened");
    }
    start_video_ = segment_.start_pts;
    end_video_ = segment_.end_pts;
    return true;
  }

  bool OpenAudio(std::string* error) {
    const AVStream* stream = input_->streams[audio_];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    // With audio_ at -1, AddStreams makes no sound stream, Pump ignores the sound's packets and
    // FlushAudio has nothing to do.
    if (decoder == nullptr) {
      // A film whose sound the gateway cannot decode still plays, silent.
      audio_ = -1;
      return true;
    }
    audio_decoder_.reset(avcodec_alloc_context3(decoder));
    if (!audio_decoder_ ||
        avcodec_parameters_to_context(audio_decoder_.get(), stream->codecpar) < 0) {
      return Fail(error, "the audio decoder could not be set up");
    }
    audio_decoder_->pkt_timebase = stream->time_base;
    if (avcodec_open2(audio_decoder_.get(), decoder, nullptr) < 0) {
      return Fail(error, "the audio decoder could not be opened");
    }
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (encoder == nullptr) return Fail(error, "no AAC encoder");
    audio_encoder_.reset(avcodec_alloc_context3(encoder));
    if (!audio_encoder_) return Fail(error, "out of memory");
    AVCodecContext* enc = audio_encoder_.get();
    const AVCodecContext* dec = audio_decoder_.get();
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // The source's rate is kept when known, so the resampler changes sample format and channels
    // but not the number of samples; QueueAudio counts on that.
    enc->sample_rate = dec->sample_rate > 0 ? dec->sample_rate : 48000;
    // Mono stays mono and anything wider becomes stereo: 6 channels give 2.
    av_channel_layout_default(&enc->ch_layout, dec->ch_layout.nb_channels >= 2 ? 2 : 1);
    enc->bit_rate = settings_.audio_bit_rate;
    // One tick is one sample, so timestamps and sample counts can be added directly in PlaceSound,
    // QueueAudio and EncodeAudio.
    enc->time_base = AVRational{1, enc->sample_rate};
    if (avcodec_open2(enc, encoder, nullptr) < 0) {
      return Fail(error, "the AAC encoder could not be opened");
    }
    AVChannelLayout in_layout{};
    // Some streams give a channel count without saying which speakers are meant; the resampler
    // needs a definite layout, so the usual one for that count is assumed.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || dec->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in_layout, std::max(1, dec->ch_layout.nb_channels));
    } else {
      av_channel_layout_copy(&in_layout, &dec->ch_layout);
    }
    SwrContext* swr = nullptr;
    const int code = swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate,
                                         &in_layout, dec->sample_fmt, dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    // Owned before the result is checked, so a failed setup is released as well.
    resampler_.reset(swr);
    if (code < 0 || swr_init(swr) < 0) return Fail(error, "the audio could not be resampled");
    // The size is only a beginning: the queue grows when more is written.
    fifo_.reset(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 4096));
    if (!fifo_) return Fail(error, "out of memory");
    // Comes last because the encoder's frame size is known only once it is open.
    PlaceSound(stream);
    return true;
  }

  // The sound of consecutive segments must tile: no overlap (a player joining them stalls on
  // the pictures) and no gap (it stops there). So every segment cuts the film's sound on one
  // grid of encoder frames from the sound's start: from the last grid point at or before its
  // first picture to the last one at or before the next segment's. At or before: a player that
  // seeks by the playlist's times counted from the first timestamp it read (FFmpeg's HLS
  // demuxer, in mpv) must find the key frame at or after the time it seeks. The frame before
  // the first kept is encoded too and dropped, so the first one kept is made from the sound
  // before it, as the segment before made its last.
  void PlaceSound(const AVStream* stream) {
    // For frames of 1024 samples at 48000 Hz, sound from 0 and a segment from 4 to 8 s: the start
    // is sample 192000, or 187.5 frames, so first_kept_ is 187 * 1024 = 191488 and feed_from_
    // 190464. The end, 384000, is exactly 375 frames, so end_kept_ is 384000 and feed_until_
    // 386048.
    const AVCodecContext* enc = audio_encoder_.get();
    const AVRational video_base = input_->streams[video_]->time_base;
    const std::int64_t frame = enc->frame_size > 0 ? enc->frame_size : 1024;
    const std::int64_t origin =
        stream->start_time != AV_NOPTS_VALUE
            ? av_rescale_q(stream->start_time, stream->time_base, enc->time_base)
            : 0;
    // The grid reaches back before the sound's start where the picture starts earlier (filled
    // with silence there).
    const auto grid_at_or_before = [&](std::int64_t t) {
      // Integer division rounds towards zero, so before the origin the distance is rounded up to
      // land at or before t. With origin 5000 and t 4000 that is one step back, to 3976.
      const std::int64_t steps =
          t >= origin ? (t - origin) / frame : -((origin - t + frame - 1) / frame);
      return origin + steps * frame;
    };
    first_kept_ = grid_at_or_before(av_rescale_q(segment_.start_pts, video_base, enc->time_base));
    feed_from_ = first_kept_ - frame;
    if (segment_.end_pts != std::numeric_limits<std::int64_t>::max()) {
      // PlanSegments gives this end_pts to the next segment as its start_pts, so that one computes
      // the same grid point as its first_kept_.
      end_kept_ = grid_at_or_before(av_rescale_q(segment_.end_pts, video_base, enc->time_base));
      // Enough beyond the end for the encoder to have given out every frame before it.
      feed_until_ = end_kept_ + 2 * frame;
      end_audio_ = av_rescale_q(feed_until_, enc->time_base, stream->time_base);
    } else {
      end_audio_ = std::numeric_limits<std::int64_t>::max();
    }
  }

  bool AddStreams(std::string* error) {
    video_out_ = avformat_new_stream(muxer_.format(), nullptr);
    if (video_out_ == nullptr ||
        avcodec_parameters_from_context(video_out_->codecpar, video_encoder_.get()) < 0) {
      return Fail(error, "the output's video stream");
    }
    // A wish only: writing the header may replace it with the container's own time base, which is
    // why Drain rescales each packet it writes.
    video_out_->time_base = video_encoder_->time_base;
    if (audio_ >= 0) {
      audio_out_ = avformat_new_stream(muxer_.format(), nullptr);
      if (audio_out_ == nullptr ||
          avcodec_parameters_from_context(audio_out_->codecpar, audio_encoder_.get()) < 0) {
        return Fail(error, "the output's audio stream");
      }
      audio_out_->time_base = audio_encoder_->time_base;
    }
    return true;
  }

  bool Pump(std::string* error) {
    Packet packet(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet || !frame_) return Fail(error, "out of memory");
    // Without sound the loop waits for the video alone.
    bool audio_done = audio_ < 0;
    while (!video_done_ || !audio_done) {
      const int code = av_read_frame(input_, packet.get());
      // The end of the film is no error: the last segment has no end time and always finishes this
      // way.
      if (code == AVERROR_EOF) break;
      if (code < 0) return Fail(error, "the film could not be read: " + AvErrorText(code));
      bool ok = true;
      if (packet->stream_index == video_ && !video_done_) {
        // Reading began a key frame early for the sound muxed ahead of the picture; the
        // picture starts at the segment's own key frame.
        if (packet->pos < 0 || packet->pos >= first_video_pos_)
          ok = DecodeVideo(packet.get(), error);
      } else if (packet->stream_index == audio_ && !audio_done) {
        if (packet->pts != AV_NOPTS_VALUE && packet->pts >= end_audio_) {
          audio_done = true;
        } else {
          ok = DecodeAudio(packet.get(), error);
        }
      }
      av_packet_unref(packet.get());
      if (!ok) return false;
    }
    // If a picture past the end was already seen, whatever the decoder still holds lies beyond the
    // segment and is left there.
    if (!video_done_) {
      // The film's end: what the decoders still hold.
      if (!DecodeVideo(nullptr, error)) return false;
    }
    // A null packet makes the decoder give out what it has buffered.
    if (audio_ >= 0 && !audio_done && !DecodeAudio(nullptr, error)) return false;
    return true;
  }

  // Frames are taken out until the decoder has no more, so it has room for the next packet. A null
  // packet drains it at the end of the film.
  bool DecodeVideo(const AVPacket* packet, std::string* error) {
    if (avcodec_send_packet(video_decoder_.get(), packet) < 0 && packet != nullptr) {
      return true;  // a damaged packet: the decoder goes on with the next
    }
    while (avcodec_receive_frame(video_decoder_.get(), frame_.get()) == 0) {
      const std::int64_t pts = frame_->best_effort_timestamp;
      bool ok = true;
      if (pts == AV_NOPTS_VALUE || pts < start_video_) {
        // Frames before the key frame (an open GOP's leading ones) belong to the segment before.
      } else if (pts >= end_video_) {
        // Decoders give pictures in presentation order, so once one reaches the end, none of this
        // segment's is still to come.
        video_done_ = true;
      } else if (!video_done_) {
        ok = EncodeVideo(frame_.get(), pts, error);
      }
      av_frame_unref(frame_.get());
      if (!ok) return false;
    }
    return true;
  }

  bool EncodeVideo(AVFrame* decoded, std::int64_t pts, std::string* error) {
    AVCodecContext* enc = video_encoder_.get();
    AVFrame* picture = decoded;
    // A picture that already has the encoder's format and size is passed on without a copy.
    if (decoded->format != AV_PIX_FMT_YUV420P || decoded->width != enc->width ||
        decoded->height != enc->height) {
      // The call takes over the old context and either returns it or frees it and makes another,
      // so ownership is released first; keeping it would free it twice.
      scaler_.reset(sws_getCachedContext(scaler_.release(), decoded->width, decoded->height,
                                         static_cast<AVPixelFormat>(decoded->format), enc->width,
                                         enc->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
      if (!scaled_) {
        scaled_.reset(av_frame_alloc());
        scaled_->format = AV_PIX_FMT_YUV420P;
        scaled_->width = enc->width;
        scaled_->height = enc->height;
        if (av_frame_get_buffer(scaled_.get(), 0) < 0) return Fail(error, "out of memory");
      }
      // The encoder may still refer to the buffer of the previous picture, which scaling into it
      // would overwrite.
      if (!scaler_ || av_frame_make_writable(scaled_.get()) < 0) {
        return Fail(error, "the picture could not be converted");
      }
      sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height, scaled_->data,
                scaled_->linesize);
      picture = scaled_.get();
    }
    picture->pts = pts;
    // A decoded picture carries its type from the source, and the encoder would take that as an
    // order. Clearing it leaves the choice to the encoder, except for the segment's first picture.
    picture->pict_type = first_picture_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture->key_frame = first_picture_ ? 1 : 0;
    first_picture_ = false;
    if (avcodec_send_frame(enc, picture) < 0) return Fail(error, "the H.264 encoder failed");
    return Drain(enc, video_out_, error);
  }

  bool DecodeAudio(const AVPacket* packet, std::string* error) {
    if (avcodec_send_packet(audio_decoder_.get(), packet) < 0 && packet != nullptr) return true;
    while (avcodec_receive_frame(audio_decoder_.get(), frame_.get()) == 0) {
      const std::int64_t pts = frame_->best_effort_timestamp;
      bool ok = true;
      // Sound without a timestamp cannot be placed on the grid and is dropped.
      if (pts != AV_NOPTS_VALUE) ok = QueueAudio(frame_.get(), pts, error);
      av_frame_unref(frame_.get());
      if (!ok) return false;
    }
    return true;
  }

  bool QueueAudio(const AVFrame* decoded, std::int64_t pts, std::string* error) {
    AVCodecContext* enc = audio_encoder_.get();
    const std::int64_t starts =
        av_rescale_q(pts, input_->streams[audio_]->time_base, enc->time_base);
    // Sound wholly outside the fed range is ignored; a frame that straddles feed_from_ is kept and
    // trimmed below.
    if (starts + decoded->nb_samples <= feed_from_ ||
        (feed_until_ != AV_NOPTS_VALUE && starts >= feed_until_)) {
      return true;
    }
    // An upper bound used to size the buffer; the conversion reports how many samples it really
    // made.
    const int room = swr_get_out_samples(resampler_.get(), decoded->nb_samples);
    if (room < 0) return Fail(error, "the audio could not be resampled");
    Frame converted(av_frame_alloc());
    if (!converted) return Fail(error, "out of memory");
    converted->format = enc->sample_fmt;
    converted->sample_rate = enc->sample_rate;
    converted->nb_samples = room;
    if (av_channel_layout_copy(&converted->ch_layout, &enc->ch_layout) < 0 ||
        av_frame_get_buffer(converted.get(), 0) < 0) {
      return Fail(error, "out of memory");
    }
    const int got =
        swr_convert(resampler_.get(), converted->data, room,
                    const_cast<const std::uint8_t**>(decoded->extended_data), decoded->nb_samples);
    if (got < 0) return Fail(error, "the audio could not be resampled");
    int skip = 0;
    // Still unset means nothing has been queued, so this frame is placed by its timestamp. Later
    // frames are appended, and their times follow from the count of samples.
    if (next_sample_ == AV_NOPTS_VALUE) {
      // The first sound on the grid: samples before it dropped, a late start filled with silence.
      next_sample_ = feed_from_;
      if (starts < feed_from_) {
        // With feed_from_ at 190464, a frame of 1152 samples starting at 190080 loses its first
        // 384 and queues 768.
        skip = static_cast<int>(std::min<std::int64_t>(feed_from_ - starts, got));
      } else if (starts > feed_from_) {
        const int silence = static_cast<int>(std::min<std::int64_t>(starts - feed_from_, 48000));
        Frame quiet(av_frame_alloc());
        if (!quiet) return Fail(error, "out of memory");
        quiet->format = enc->sample_fmt;
        quiet->sample_rate = enc->sample_rate;
        quiet->nb_samples = silence;
        if (av_channel_layout_copy(&quiet->ch_layout, &enc->ch_layout) < 0 ||
            av_frame_get_buffer(quiet.get(), 0) < 0) {
          return Fail(error, "out of memory");
        }
        av_samples_set_silence(quiet->data, 0, silence, enc->ch_layout.nb_channels,
                               enc->sample_fmt);
        if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(quiet->data), silence) <
            silence) {
          return Fail(error, "out of memory");
        }
      }
    }
    if (got > skip) {
      void* planes[AV_NUM_DATA_POINTERS] = {};
      const int bytes = av_get_bytes_per_sample(enc->sample_fmt);
      for (int c = 0; c < enc->ch_layout.nb_channels && c < AV_NUM_DATA_POINTERS; ++c) {
        // The samples are planar floats, one plane a channel, so each plane moves on by the same
        // skip: 384 samples are 1536 bytes.
        planes[c] = converted->data[c] + static_cast<std::ptrdiff_t>(skip) * bytes;
      }
      if (av_audio_fifo_write(fifo_.get(), planes, got - skip) < got - skip) {
        return Fail(error, "out of memory");
      }
    }
    return EncodeAudio(false, error);
  }

  // Encodes whole encoder frames from the queue; at the end, the rest as a shorter last one.
  bool EncodeAudio(bool last, std::string* error) {
    AVCodecContext* enc = audio_encoder_.get();
    while (av_audio_fifo_size(fifo_.get()) >= enc->frame_size ||
           (last && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int samples = std::min(av_audio_fifo_size(fifo_.get()), enc->frame_size);
      // A new frame each time, since the encoder may keep a reference to the one it was sent.
      Frame frame(av_frame_alloc());
      if (!frame) return Fail(error, "out of memory");
      frame->format = enc->sample_fmt;
      frame->sample_rate = enc->sample_rate;
      frame->nb_samples = samples;
      if (av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
          av_frame_get_buffer(frame.get(), 0) < 0) {
        return Fail(error, "out of memory");
      }
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), samples);
      // Timestamps start at feed_from_ and advance by the samples sent, which keeps whole frames
      // on the grid that Drain cuts by.
      frame->pts = next_sample_;
      next_sample_ += samples;
      if (avcodec_send_frame(enc, frame.get()) < 0) return Fail(error, "the AAC encoder failed");
      if (!Drain(enc, audio_out_, error)) return false;
    }
    return true;
  }

  bool FlushVideo(std::string* error) {
    // A null frame tells the encoder that no more will come, so it gives out the pictures it kept
    // for looking ahead.
    avcodec_send_frame(video_encoder_.get(), nullptr);
    return Drain(video_encoder_.get(), video_out_, error);
  }

  bool FlushAudio(std::string* error) {
    if (audio_ < 0) return true;
    // When no sound was ever queued there is no start time to encode from, and the sound stream
    // stays empty.
    if (next_sample_ != AV_NOPTS_VALUE && !EncodeAudio(true, error)) return false;
    avcodec_send_frame(audio_encoder_.get(), nullptr);
    return Drain(audio_encoder_.get(), audio_out_, error);
  }

  // Writes out what the encoder has ready and returns when it wants more input or is finished.
  // Shared by both encoders; the sound's is recognised by its pointer.
  bool Drain(AVCodecContext* enc, AVStream* out, std::string* error) {
    Packet packet(av_packet_alloc());
    if (!packet) return Fail(error, "out of memory");
    while (avcodec_receive_packet(enc, packet.get()) == 0) {
      // Only the segment's own frames of the sound's grid (see PlaceSound).
      if (enc == audio_encoder_.get() &&
          (packet->pts < first_kept_ ||
           (end_kept_ != AV_NOPTS_VALUE && packet->pts >= end_kept_))) {
        av_packet_unref(packet.get());
        continue;
      }
      packet->stream_index = out->index;
      av_packet_rescale_ts(packet.get(), enc->time_base, out->time_base);
      // Takes over the packet's data and leaves it blank, so it can be filled again without an
      // unref.
      const int code = av_interleaved_write_frame(muxer_.format(), packet.get());
      if (code < 0) return Fail(error, "the output could not be written: " + AvErrorText(code));
    }
    return true;
  }

  AVFormatContext* input_;
  // References, not copies: the caller's segment and settings must live as long as the job.
  const Segment& segment_;
  const TranscodeSettings& settings_;
  // Video packets that begin before this byte are not decoded; 0 lets all of them through.
  const std::int64_t first_video_pos_;
  MemoryMuxer muxer_;
  int video_ = -1;
  int audio_ = -1;
  Codec video_decoder_, video_encoder_, audio_decoder_, audio_encoder_;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
  std::unique_ptr<SwrContext, SwrFree> resampler_;
  std::unique_ptr<AVAudioFifo, FifoFree> fifo_;
  // frame_ receives the output of both decoders in turn and is emptied after each frame; scaled_
  // keeps its buffer from picture to picture.
  Frame frame_, scaled_;
  AVStream* video_out_ = nullptr;
  AVStream* audio_out_ = nullptr;
  // For the last segment the end is INT64_MAX, so video_done_ stays false and Pump reads to the
  // end of the film.
  std::int64_t start_video_ = 0, end_video_ = 0;
  std::int64_t end_audio_ = 0;  // the source's sound is read up to here (its time base)
  // On the sound's grid, in the encoder's time base: frames kept [first_kept_, end_kept_),
  // samples fed [feed_from_, feed_until_); AV_NOPTS_VALUE for no end.
  std::int64_t first_kept_ = 0, end_kept_ = AV_NOPTS_VALUE;
  std::int64_t feed_from_ = 0, feed_until_ = AV_NOPTS_VALUE;
  std::int64_t next_sample_ = AV_NOPTS_VALUE;
  bool video_done_ = false;
  bool first_picture_ = true;
};

}  // namespace

// What `out` holds counts only when the result is true: a job that fails midway leaves part of a
// segment there.
bool TranscodeSegment(std::unique_ptr<ByteSource> source, const FilmIndex& index,
                      const Segment& segment, const TranscodeSettings& settings, std::string* out,
                      std::string* error) {
  const auto input = AvInput::Open(std::move(source), ProbeLimits{}, error);
  if (!input) return false;
  AVFormatContext* format = input->format();
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  // The index's positions and timestamps belong to one stream, so a different choice here would
  // make them meaningless.
  if (video < 0 || video != index.video_stream) {
    *error = "the film's streams are not those it was indexed with";
    return false;
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != video && static_cast<int>(i) != audio) {
      format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  const std::int64_t key_pos = index.key_frames[segment.key_frame].pos;
  // Some formats refuse to be sought by byte; for those the key frame's timestamp is used.
  const bool by_bytes = (format->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0;
  // Sound is often muxed ahead of the picture of the same time (MPEG-PS by half a second): from
  // a key frame a second or more before, so the segment's first sound is read too.
  std::size_t from = segment.key_frame;
  // Goes back at least one key frame, then on until one lies a full lead before the start. With
  // key frames at 3, 4.5 and 5 s and a segment starting at 5 s, 4.5 is still too near, so reading
  // begins at 3.
  while (from > 0 &&
         (from == segment.key_frame || index.key_frames[from].time > segment.start - kSoundLead)) {
    --from;
  }
  // From the first key frame, reading starts at byte 0 to take in whatever precedes it.
  const std::int64_t read_from = from == 0 ? 0 : index.key_frames[from].pos;
  const int sought = by_bytes
                         ? av_seek_frame(format, -1, read_from, AVSEEK_FLAG_BYTE)
                         : av_seek_frame(format, video, segment.start_pts, AVSEEK_FLAG_BACKWARD);
  if (sought < 0) {
    *error = "the film cannot be read from the segment's start: " + AvErrorText(sought);
    return false;
  }
  // The muxer appends, so earlier content would end up in front of the segment.
  out->clear();
  // After a seek by timestamp, byte positions are not used to choose packets; DecodeVideo still
  // drops pictures before the segment by their time.
  Job job(format, segment, settings, by_bytes && segment.key_frame > 0 ? key_pos : 0, out);
  if (!job.Run(video, audio, error)) return false;
  // Pump accepts an end of file as success, so the source is asked separately whether a read
  // failed; otherwise a cut-off segment could pass as whole.
  if (input->source_error() != 0) {
    *error = "the film could not be read from the server";
    return false;
  }
  return true;
}

}  // namespace halvic::gateway::site
