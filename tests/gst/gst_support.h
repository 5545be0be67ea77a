// What the element's tests share: GStreamer set up with the build's plugin and a private
// registry, real films made once with ffmpeg, the reference server over them, and pipelines run
// to their end with bounded waits.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "apps/apps_support.h"

namespace halvic::gst_test {

using apps_test::Bytes;
using std::chrono::milliseconds;

// Points GStreamer at the build's plugin directory and a registry file in the build tree, then
// initialises it. Safe to call more than once.
void InitGStreamer();

// A few seconds of H.264 video with AAC audio, 25 frames a second and a key frame every second,
// made once per build tree. `name` is film.ts (MPEG-TS) or film.mp4 (MP4, index at the end); or
// film.mpg: MPEG-2 video with MPEG audio in MPEG-PS. busy.ts and busy.mp4 are the same but
// larger and full of noise, about 10 MB each.
std::filesystem::path Film(const std::string& name);
constexpr int kFilmSeconds = 10;
constexpr int kFilmVideoFrames = kFilmSeconds * 25;

std::string Uri(std::uint16_t port, const std::string& path);

// The reference server over `root` with small frames, so that films span many of them; with
// a log, one line per connection event goes there.
std::unique_ptr<server::Server> ServeDirectory(const std::filesystem::path& root,
                                               std::uint32_t frame_size = 4096,
                                               std::size_t max_clients = 256,
                                               std::ostream* log = nullptr);

// A server's log that counts the streams it opened, as they are opened.
class OpenCounter {
 public:
  OpenCounter() : stream_(&lines_) {}
  std::ostream* log() { return &stream_; }
  std::size_t Opens() const { return lines_.Opens(); }

 private:
  class Lines : public std::streambuf {
   public:
    std::size_t Opens() const;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize length) override;

   private:
    mutable std::mutex lock_;
    std::string text_;
  };
  Lines lines_;
  std::ostream stream_;
};

struct GstPtr {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using Pipeline = std::unique_ptr<GstElement, GstPtr>;

// Fails the test (and gives null) when the description does not parse.
Pipeline Launch(const std::string& description);
GstElement* ByName(const Pipeline& pipeline, const char* name);

// How a pipeline ended: at EOS, with an error, or not within the wait.
struct Outcome {
  bool eos = false;
  bool error = false;
  GQuark domain = 0;
  int code = 0;
  std::string message;
  std::string debug;
};
std::string Describe(const Outcome& outcome);

// Waits on the bus for EOS or an error.
Outcome WaitForEnd(const Pipeline& pipeline, milliseconds limit);
// Sets PLAYING and waits for EOS or an error; the pipeline is left in NULL.
Outcome Play(const Pipeline& pipeline, milliseconds limit = milliseconds(30000));
// Sets the state and waits for it; false on failure or time-out.
bool SetStateAndWait(const Pipeline& pipeline, GstState state, milliseconds limit);

// Every byte the appsink gets until EOS or an error (or the wait runs out); checks that each
// buffer's offset continues the last one from `first_offset`.
struct Pulled {
  Bytes bytes;
  bool eos = false;
  bool offsets_continuous = true;
};
Pulled PullAll(GstElement* appsink, std::uint64_t first_offset, milliseconds limit);

// Resident memory of this process, in bytes.
std::size_t ResidentBytes();
// Threads of this process now.
std::size_t ThreadCount();

}  // namespace halvic::gst_test
