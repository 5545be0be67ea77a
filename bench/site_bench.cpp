// The gateway site's costs on films made by ffmpeg at start: indexing an MPEG-TS film (how long
// the first playlist takes; SITE_BENCH_TS=FILE indexes a given one instead, e.g. 1 GiB), and
// transcoding a 640x360 MPEG-2 segment (reported as a multiple of real time, one core).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "tool/gateway/site/file_byte_source.h"
#include "tool/gateway/site/film_index.h"
#include "tool/gateway/site/playlist_writer.h"
#include "tool/gateway/site/segment_transcoder.h"

namespace {

using namespace halvic::gateway::site;

const std::string& Dir() {
  // Never destroyed: the handler that removes the directory at exit still needs its name.
  static const std::string& dir = *new std::string([] {
    av_log_set_level(AV_LOG_FATAL);
    const auto path =
        std::filesystem::temp_directory_path() / ("halvic-site-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    const std::string d = path.string();
    const std::string source =
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi "
        "-i sine=frequency=440:sample_rate=48000 -t 60 -vf noise=alls=20:allf=t ";
    if (std::system((source + "-c:v libx264 -preset ultrafast -g 50 -b:v 8M -c:a aac -f mpegts '" +
                     d + "/film.ts'")
                        .c_str()) != 0 ||
        std::system((source + "-c:v mpeg2video -g 12 -b:v 4M -c:a mp2 -f vob '" + d + "/film.mpg'")
                        .c_str()) != 0) {
      std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return d;
  }());
  return dir;
}

void IndexTs(benchmark::State& state) {
  const char* given = std::getenv("SITE_BENCH_TS");
  const std::string film = given != nullptr ? given : Dir() + "/film.ts";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string error;
    auto source = FileByteSource::Open(film);
    bytes += source->Size();
    const auto index = IndexFilm(std::move(source), &error);
    if (!index) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(IndexTs)->Unit(benchmark::kMillisecond)->UseRealTime();

void TranscodeMpeg2Segment(benchmark::State& state) {
  const std::string film = Dir() + "/film.mpg";
  std::string error;
  const auto index = IndexFilm(FileByteSource::Open(film), &error);
  const auto segments = PlanSegments(*index, FileByteSource::Open(film)->Size());
  const Segment& segment = segments[segments.size() / 2];
  double seconds = 0;
  for (auto _ : state) {
    std::string body;
    if (!TranscodeSegment(FileByteSource::Open(film), *index, segment, {}, &body, &error)) {
      state.SkipWithError(error.c_str());
    }
    seconds += segment.duration;
  }
  state.counters["film_seconds_per_second"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(TranscodeMpeg2Segment)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
