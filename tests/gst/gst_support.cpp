/*
 * Gives the tests what they need to run real pipelines: a GStreamer set up for this build, films
 * made on demand, a server on loopback, and plain values for what a pipeline reports or delivers.
 * InitGStreamer has to run before the helpers that touch pipelines. A typical test serves the
 * directory of a Film, names it with Uri, builds the pipeline with Launch and hands it to Play,
 * which starts it, waits in WaitForEnd and shuts it down. The films stay on disk and are shared
 * between test programs, so a lock file guards their making.
 */
#include "gst_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace halvic::gst_test {

namespace {

// Once every test has run, GStreamer's task threads are stopped and waited for, so that none is
// still ending while the program exits: the leak check that runs at exit stops every thread to
// scan them, and a thread ending meanwhile can crash it.
class GStreamerEnvironment : public ::testing::Environment {
 public:
  // The check covers runs in which no suite initialised GStreamer. GStreamer cannot be used again
  // after gst_deinit, so this must not move into the teardown of a single suite.
  void TearDown() override {
    if (gst_is_initialized()) gst_deinit();
  }
};

// Registered while static objects are initialised, hence before any test runs. GoogleTest takes
// ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new GStreamerEnvironment);

}  // namespace

void InitGStreamer() {
  // The build's plugin first; the user's registry is never read or written.
  setenv("GST_PLUGIN_PATH", HALVIC_GST_PLUGIN_DIR, 1);
  setenv("GST_REGISTRY", HALVIC_GST_REGISTRY, 1);
  // Scanned in this process: a sanitizer-instrumented plugin loads only into instrumented ones.
  setenv("GST_REGISTRY_FORK", "no", 1);
  // gst_init loads the registry and scans the plugin path, so the variables above must be set by
  // now; setting them later would have no effect on that scan.
  gst_init(nullptr, nullptr);
}

namespace {

// Builds the film under an exclusive lock so that test programs running in parallel make it
// once, and renames it into place whole.
void MakeFilm(const std::filesystem::path& film) {
  std::filesystem::create_directories(film.parent_path());
  const std::string lock_path = (film.parent_path() / ".lock").string();
  // The lock lives in a file of its own because the film does not exist yet and later arrives by
  // rename. One lock serves every film in the directory, and the kernel drops it if the process
  // dies.
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(lock, 0) << lock_path;
  ::flock(lock, LOCK_EX);
  // Film looked before the lock was held. Another program may have finished the film while this
  // one waited, so look again.
  if (!std::filesystem::exists(film)) {
    // For `film.ts` this gives `film.ts.part.ts`. It lies in the film's own directory, so the
    // rename stays within one filesystem and is atomic.
    const std::filesystem::path part = film.string() + ".part" + film.extension().string();
    const std::string extension = film.extension().string();
    // Noise makes a busy film some megabytes large, more than the element keeps around a read.
    const bool busy = film.stem() == "busy";
    // Both sources run at 25 frames a second, so `-g 25` below puts a keyframe at least once a
    // second for seeks to land on.
    const std::string video =
        busy ? "testsrc=size=640x360:rate=25,noise=alls=30:allf=t" : "testsrc=size=320x240:rate=25";
    // MPEG-PS carries MPEG-2 video and MPEG audio; the others H.264 and AAC.
    const std::string codecs = extension == ".mpg"
                                   ? "-c:v mpeg2video -b:v 800k -g 25 -c:a mp2 -f mpeg"
                                   : "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
                                     "-c:a aac -b:a 64k -f " +
                                         std::string(extension == ".ts" ? "mpegts" : "mp4");
    // The generated sources never end by themselves; `-t` after both inputs limits the output. The
    // quotes keep a path with spaces in one piece for the shell.
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i " + video +
                                " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                                std::to_string(kFilmSeconds) + " " + codecs + " '" + part.string() +
                                "'";
    const int rc = std::system(command.c_str());
    // After a failed run no film appears under the final name, so the next call tries again. The
    // check below is an EXPECT so that the lock is still released.
    if (rc == 0) std::filesystem::rename(part, film);
    EXPECT_EQ(rc, 0) << command;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

}  // namespace

std::filesystem::path Film(const std::string& name) {
  const std::filesystem::path film = std::filesystem::path(HALVIC_GST_MEDIA_DIR) / name;
  // Testing without the lock is enough here, because a film gets its final name only when it is
  // complete.
  if (!std::filesystem::exists(film)) MakeFilm(film);
  return film;
}

std::string Uri(std::uint16_t port, const std::string& path) {
  return "vodu://127.0.0.1:" + std::to_string(port) + "/" + path;
}

std::unique_ptr<server::Server> ServeDirectory(const std::filesystem::path& root,
                                               std::uint32_t frame_size, std::size_t max_clients,
                                               std::ostream* log) {
  auto options = apps_test::TestOptions(root);
  options.frame_size = frame_size;
  options.max_clients = max_clients;
  // A null log keeps the one that TestOptions chose.
  if (log != nullptr) options.log = log;
  return apps_test::StartServer(std::move(options));
}

std::size_t OpenCounter::Lines::Opens() const {
  std::lock_guard lock(lock_);
  std::size_t opens = 0;
  // The whole text is scanned on each call, so a word that arrived split over two writes is still
  // found once both are in.
  for (std::size_t at = text_.find(" opened "); at != std::string::npos;
       at = text_.find(" opened ", at + 1)) {
    ++opens;
  }
  return opens;
}

OpenCounter::Lines::int_type OpenCounter::Lines::overflow(int_type c) {
  // An eof argument carries no character to store. The answer must be something other than eof,
  // which would tell the stream that the write failed.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard lock(lock_);
  text_.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize OpenCounter::Lines::xsputn(const char* text, std::streamsize length) {
  std::lock_guard lock(lock_);
  text_.append(text, static_cast<std::size_t>(length));
  return length;
}

Pipeline Launch(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can return a partly built pipeline together with an error. Any error counts
  // as failure here, and the partial pipeline is released. Callers get null with the test failure
  // already recorded.
  if (error != nullptr) {
    ADD_FAILURE() << description << ": " << error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  return Pipeline(pipeline);
}

// Returns a borrowed pointer, or null if no element has that name. Callers must not unref it or
// keep it beyond the pipeline.
GstElement* ByName(const Pipeline& pipeline, const char* name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), name);
  // The pipeline holds it as long as the test does.
  if (element != nullptr) gst_object_unref(element);
  return element;
}

std::string Describe(const Outcome& outcome) {
  if (outcome.eos) return "EOS";
  if (!outcome.error) return "neither EOS nor an error in time";
  return std::string("error ") + g_quark_to_string(outcome.domain) + "/" +
         std::to_string(outcome.code) + ": " + outcome.message + " (" + outcome.debug + ")";
}

Outcome WaitForEnd(const Pipeline& pipeline, milliseconds limit) {
  Outcome outcome;
  GstBus* bus = gst_element_get_bus(pipeline.get());
  // Messages of other types that come first are taken off the bus and discarded. On a time-out the
  // outcome keeps both flags false, which Describe reports as neither.
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(limit.count()) * GST_MSECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message == nullptr) return outcome;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    outcome.eos = true;
  } else {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    outcome.error = true;
    outcome.domain = error->domain;
    outcome.code = error->code;
    outcome.message = error->message;
    outcome.debug = debug != nullptr ? debug : "";
    g_error_free(error);
    g_free(debug);
  }
  gst_message_unref(message);
  return outcome;
}

Outcome Play(const Pipeline& pipeline, milliseconds limit) {
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  Outcome outcome = WaitForEnd(pipeline, limit);
  // Shutting down comes after the wait because a pipeline flushes its bus on the way to NULL,
  // which would lose the message. It also ends the streaming threads, so counters filled by pad
  // probes are final when Play returns.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return outcome;
}

bool SetStateAndWait(const Pipeline& pipeline, GstState state, milliseconds limit) {
  if (gst_element_set_state(pipeline.get(), state) == GST_STATE_CHANGE_FAILURE) return false;
  GstState now = GST_STATE_VOID_PENDING;
  // A change that needs preroll completes asynchronously, so this waits for it; a failure or a
  // time-out both give false. The bus is not read, so an error message stays there for a later
  // WaitForEnd.
  return gst_element_get_state(pipeline.get(), &now, nullptr,
                               static_cast<GstClockTime>(limit.count()) * GST_MSECOND) ==
             GST_STATE_CHANGE_SUCCESS &&
         now == state;
}

Pulled PullAll(GstElement* appsink, std::uint64_t first_offset, milliseconds limit) {
  Pulled pulled;
  std::uint64_t offset = first_offset;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop check the overall deadline even when no data comes. On reaching
    // it, the bytes so far are returned with `eos` false.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink), 200 * GST_MSECOND);
    if (sample == nullptr) {
      // A null sample means either a time-out or the end of the stream; only this call tells them
      // apart.
      if (gst_app_sink_is_eos(GST_APP_SINK(appsink))) {
        pulled.eos = true;
        break;
      }
      continue;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // Each buffer must start where the last one ended. From a first offset of 1000, a buffer of
    // 400 bytes must carry offset 1000 and end offset 1400, and the next must start at 1400. One
    // mismatch clears the flag for good.
    if (GST_BUFFER_OFFSET(buffer) != offset) pulled.offsets_continuous = false;
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    pulled.bytes.insert(pulled.bytes.end(), map.data, map.data + map.size);
    offset += map.size;
    if (GST_BUFFER_OFFSET_END(buffer) != offset) pulled.offsets_continuous = false;
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  return pulled;
}

namespace {

std::size_t StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches only at the start of the line; the colon in `field` rules out longer names. From
    // `VmRSS:   5120 kB` the stream skips the blanks and reads 5120, stopping before the unit. A
    // missing field gives 0.
    if (line.rfind(field, 0) == 0) {
      std::istringstream in(line.substr(std::string(field).size()));
      std::size_t value = 0;
      in >> value;
      return value;
    }
  }
  return 0;
}

}  // namespace

std::size_t ResidentBytes() {
  // The kernel's kB here is 1024 bytes, so 5120 becomes 5242880.
  return StatusField("VmRSS:") * 1024;
}

std::size_t ThreadCount() {
  return StatusField("Threads:");
}

}  // namespace halvic::gst_test
