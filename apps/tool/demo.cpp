// `halvic demo`: the whole road in one process. A generated MPEG-TS sample in a temporary
// directory, the reference server on a free loopback port, a fetch through the library with the
// SHA-256 of what arrived checked against the file, then a seek to the middle whose bytes are
// checked against the file from there.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "tool/commands.h"
#include "tool/fetcher.h"
#include "tool/progress.h"
#include "tool/sha256.h"

namespace halvic::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPacket = 188;

// MPEG-TS packets: sync byte, a PID, a continuity counter and random payload, so the server
// recognises the format and every frame differs.
std::string WriteSample(const fs::path& file, std::uint64_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  Sha256 sha;
  // The fixed seed makes the sample repeatable: the same size gives the same bytes on every run on
  // one machine.
  std::mt19937_64 random(20261218);
  std::vector<unsigned char> chunk;
  std::uint64_t written = 0;
  std::uint32_t counter = 0;
  while (written < size) {
    chunk.clear();
    // A chunk grows by whole packets until it holds at least 1 MiB or covers what is left of the
    // size, which bounds memory for large samples.
    while (chunk.size() < (1U << 20) && written + chunk.size() < size) {
      const std::size_t at = chunk.size();
      chunk.resize(at + kPacket);
      for (std::size_t i = 0; i < kPacket; i += 8) {
        const std::uint64_t word = random();
        // 188 is 23 words of 8 bytes plus 4, so the last copy of each packet takes only 4 bytes
        // and stays inside the chunk.
        std::memcpy(chunk.data() + at + i, &word, std::min<std::size_t>(8, kPacket - i));
      }
      // The header goes in after the random fill, which would otherwise overwrite it. The bytes
      // give PID 0x0100 and mark the packet as payload only; the low four bits of the last one
      // count 0 to 15 and wrap.
      chunk[at] = 0x47;
      chunk[at + 1] = 0x01;
      chunk[at + 2] = 0x00;
      chunk[at + 3] = static_cast<unsigned char>(0x10 | (counter++ & 0x0F));
    }
    // The final chunk may overshoot a size that is not a multiple of 188, so only the wanted bytes
    // are written. The hash takes the same count, which keeps it equal to the file's.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - written));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    sha.Update(chunk.data(), n);
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write the sample " + file.string());
  return sha.HexDigest();
}

// Owns a freshly made directory and removes it with its contents on destruction unless told to
// keep it. Copying is disabled because two owners would both remove the same path.
class TempDir {
 public:
  explicit TempDir(bool keep) : keep_(keep) {
    std::string pattern = (fs::temp_directory_path() / "halvic-demo-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, and the
    // pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    if (!keep_) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool keep_;
};

int Demo(std::uint64_t sample_bytes, bool keep) {
  // Rounds down to whole packets with a minimum of one: 1000 becomes 940, and 100 becomes 188.
  sample_bytes = std::max<std::uint64_t>(kPacket, sample_bytes / kPacket * kPacket);
  // Declared before the server, so it is destroyed after it on every return path and the directory
  // outlives the serving.
  TempDir dir(keep);
  const fs::path sample = dir.path() / "sample.ts";
  std::cout << "halvic demo: writing a " << HumanBytes(static_cast<double>(sample_bytes))
            << " MPEG-TS sample in " << dir.path().string() << "\n";
  const std::string expected = WriteSample(sample, sample_bytes);

  server::ServerOptions options;
  options.root = dir.path();
  options.port = 0;
  server::Server server(options);
  server.Start();
  // The port was requested as 0, so the real number is known only after Start.
  const std::string uri = "vodu://127.0.0.1:" + std::to_string(server.Port()) + "/sample.ts";
  std::cout << "halvic demo: serving it at " << uri << "\n";

  // The whole stream, hashed as it arrives.
  Sha256 sha;
  ProgressBar bar(sample_bytes);
  FetchOptions whole;
  whole.uri = uri;
  whole.sink = [&](const unsigned char* data, std::size_t length) {
    sha.Update(data, length);
    return true;
  };
  whole.progress = [&](std::uint64_t bytes, std::uint64_t frames) { bar.Update(bytes, frames); };
  const FetchResult fetched = Fetch(whole);
  bar.Finish();
  if (!fetched.ok()) {
    std::cerr << "halvic demo: fetch failed: " << fetched.error << "\n";
    return fetched.broken ? kExitBrokenConnection : kExitMismatch;
  }
  const std::string got = sha.HexDigest();
  std::cout << "halvic demo: stream info: " << fetched.info << "\n";
  std::cout << "halvic demo: fetched " << fetched.bytes << " bytes in " << fetched.frames
            << " frames, " << std::chrono::duration<double>(fetched.elapsed).count() << " s, "
            << HumanRate(fetched.bytes, fetched.elapsed) << "\n";
  std::cout << "  SHA-256 of the file:     " << expected << "\n"
            << "  SHA-256 of what arrived: " << got << "\n";
  // The received length is compared as well as the digest, which also checks the byte count that
  // Fetch reports.
  if (got != expected || fetched.bytes != sample_bytes) {
    std::cerr << "halvic demo: MISMATCH: what arrived is not the file\n";
    return kExitMismatch;
  }

  // From the middle frame on, compared with the file from that frame's offset.
  const std::uint64_t frame_size = DetailField(fetched.info, "frame_size").value_or(0);
  const std::uint64_t frames = DetailField(fetched.info, "frames").value_or(0);
  // A missing field reads as 0. The frame size is the basis of the offsets below, and the
  // announced frame count must equal the one counted during the full fetch before it is used to
  // pick the middle.
  if (frame_size == 0 || frames != fetched.frames) {
    std::cerr << "halvic demo: the stream info does not match the stream: " << fetched.info << "\n";
    return kExitMismatch;
  }
  // With 188000 bytes in frames of 65424 there are 3 frames, so the middle is frame 1 and the tail
  // is 188000 - 65424 = 122576 bytes. A single frame gives middle 0, which repeats the whole file.
  const auto middle = static_cast<std::uint32_t>(frames / 2);
  std::ifstream file(sample, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(middle * frame_size));
  std::vector<char> expected_bytes;
  bool same = true;
  FetchOptions tail;
  tail.uri = uri;
  tail.seek = middle;
  tail.sink = [&](const unsigned char* data, std::size_t length) {
    // The file position advances with each call, so the comparison works however the stream is cut
    // into pieces. A short file read counts as a difference.
    expected_bytes.resize(length);
    file.read(expected_bytes.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::size_t>(file.gcount()) != length ||
        std::memcmp(expected_bytes.data(), data, length) != 0) {
      same = false;
    }
    return same;  // the first difference settles it
  };
  const FetchResult sought = Fetch(tail);
  // A mismatch found by the sink does not show here, because a stopped fetch still counts as ok;
  // the flag tested further down catches it.
  if (!sought.ok()) {
    std::cerr << "halvic demo: fetch after the seek failed: " << sought.error << "\n";
    return sought.broken ? kExitBrokenConnection : kExitMismatch;
  }
  const std::uint64_t tail_bytes = sample_bytes - middle * frame_size;
  std::cout << "halvic demo: seek to frame " << middle << " reached frame " << sought.seek_reached
            << "; " << sought.bytes << " bytes from offset " << middle * frame_size << " "
            << (same && sought.bytes == tail_bytes ? "match the file" : "DO NOT match the file")
            << "\n";
  // The byte count is needed besides the flag: a tail that ended early would match in every byte
  // it delivered.
  if (!same || sought.bytes != tail_bytes || sought.seek_reached != middle) {
    return kExitMismatch;
  }
  server.Stop();
  std::cout << "halvic demo: verified: " << HumanBytes(static_cast<double>(sample_bytes))
            << " byte-exact (SHA-256), seek byte-exact from frame " << middle << "\n";
  if (keep) std::cout << "halvic demo: kept " << dir.path().string() << "\n";
  return 0;
}

}  // namespace

int RunDemo(std::uint64_t sample_bytes, bool keep) {
  try {
    return Demo(sample_bytes, keep);
  } catch (const std::exception& e) {
    // Setup failures, such as no temporary directory or a server that cannot start, end here with
    // the same status as a mismatch.
    std::cerr << "halvic demo: " << e.what() << "\n";
    return kExitMismatch;
  }
}

}  // namespace halvic::tool
