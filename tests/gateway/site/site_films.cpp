/*
 * Makes the films with the ffmpeg command and reads them back through ffprobe, so that tests can
 * hold the project's own reading of a film against an independent one. The first call of
 * FilmDirectory writes the films into a directory of this process and registers its removal at
 * exit; later calls give the same name. The probes run ffprobe through CommandOutput and parse one
 * CSV line for each packet or frame. A command that fails gives empty text and so an empty list,
 * which a caller has to tell from a film without video.
 */
#include "gateway/site/site_films.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

namespace halvic::test {

namespace {

void Make(const std::string& dir, const std::string& arguments, const std::string& name) {
  // The arguments go to the shell unquoted so that they split into options, while the output path
  // is quoted. A failure is reported to the running test without ending it, and the remaining
  // films are still made.
  const std::string command =
      "/usr/bin/ffmpeg -nostdin -v error -y " + arguments + " '" + dir + "/" + name + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "ffmpeg failed: " << command;
}

}  // namespace

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // The exit status is known only after the pipe is read to its end and closed. On any status but
  // 0 the output already read is dropped, so half a listing never passes for a whole one.
  return pclose(pipe) == 0 ? out : std::string();
}

const std::string& FilmDirectory() {
  // Never destroyed: the handler that removes the directory at exit still needs its name.
  static const std::string& dir = *new std::string([] {
    // The process id keeps test programs that run at the same time out of each other's films, and
    // out of each other's removal.
    const auto path =
        std::filesystem::temp_directory_path() / ("halvic-site-films-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    const std::string d = path.string();
    // The films' own decoding errors (an open GOP's first pictures) are no test's business.
    av_log_set_level(AV_LOG_FATAL);
    const std::string source =
        "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 "
        "-t 13 ";
    Make(d,
         source +
             "-c:v libx264 -preset ultrafast -g 30 -keyint_min 30 -sc_threshold 0 "
             "-pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts",
         "ts.ts");
    // With two B frames between references the packets' file order differs from the order of
    // presentation, which the tests of the transcoder and the index then have to cope with.
    Make(d, source + "-c:v mpeg2video -g 12 -bf 2 -q:v 4 -c:a mp2 -b:a 128k -f vob", "ps.mpg");
    Make(d,
         source +
             "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k "
             "-movflags +faststart",
         "mp4.mp4");
    Make(d, "-f lavfi -i sine=frequency=440 -t 3 -c:a libmp3lame", "sound.mp3");
    std::FILE* junk = std::fopen((d + "/junk.bin").c_str(), "wb");
    // The same bytes on every run: 7919 is odd, so each stretch of 256 bytes holds every value
    // once. The largest product, about 396 million, fits an int.
    for (int i = 0; junk != nullptr && i < 50000; ++i) std::fputc((i * 7919) & 0xff, junk);
    if (junk != nullptr) std::fclose(junk);
    std::atexit([] { std::filesystem::remove_all(FilmDirectory()); });
    return d;
  }());
  return dir;
}

std::vector<ProbedPacket> ProbeVideoPackets(const std::string& file) {
  std::istringstream lines(
      CommandOutput("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
                    "packet=pts,pos,flags -of csv=p=0 '" +
                    file + "'"));
  std::vector<ProbedPacket> packets;
  std::string line;
  while (std::getline(lines, line)) {
    ProbedPacket packet;
    char flags[16] = {};
    long long pts = 0, pos = 0;
    // All three fields must parse, so a packet whose pts or pos is printed as N/A is left out. The
    // width 15 leaves room for the terminating zero in flags.
    if (std::sscanf(line.c_str(), "%lld,%lld,%15s", &pts, &pos, flags) != 3) continue;
    packet.pts = pts;
    packet.pos = pos;
    packet.key = flags[0] == 'K';
    packets.push_back(packet);
  }
  return packets;
}

std::vector<std::int64_t> ProbeVideoFramePts(const std::string& file) {
  std::istringstream lines(CommandOutput(
      "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + file +
      "'"));
  std::vector<std::int64_t> pts;
  std::string line;
  while (std::getline(lines, line)) {
    // stoll reads the number at the line's start and ignores what follows it, such as a trailing
    // comma.
    if (!line.empty()) pts.push_back(std::stoll(line));
  }
  return pts;
}

}  // namespace halvic::test
