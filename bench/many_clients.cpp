#include "many_clients.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "halvic.h"
#include "server/server.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr char kFrameEnd[] = HALVIC_FRAME_END_TEXT;

// One client's stream, compared byte for byte with the file as it arrives.
struct Stream {
  Halvic_Stub* stub = nullptr;
  const std::vector<unsigned char>* file = nullptr;
  std::uint64_t offset = 0;  // delivery thread only, until `done`
  std::uint64_t in_batch = 0;
  bool mismatch = false;
  std::atomic<bool> done{false};

  static void OnFrame(void* user, unsigned char* data, std::uint32_t length) {
    auto& self = *static_cast<Stream*>(user);
    if (data == nullptr) {
      self.done.store(true, std::memory_order_release);
      return;
    }
    if (length == HALVIC_FRAME_END_LENGTH && std::memcmp(data, kFrameEnd, length) == 0) {
      if (self.in_batch == 0) {
        self.done.store(true, std::memory_order_release);
      } else {
        self.in_batch = 0;
        Halvic_AskForNextFrames(self.stub);
      }
      return;
    }
    ++self.in_batch;
    if (self.offset + length > self.file->size() ||
        std::memcmp(data, self.file->data() + self.offset, length) != 0) {
      self.mismatch = true;
    }
    self.offset += length;
  }
};

long StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t size = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, size, name) == 0) return std::strtol(line.c_str() + size, nullptr, 10);
  }
  return 0;
}

}  // namespace

int RunManyClients(int clients, std::uint64_t mib_each) {
  // Two descriptors a client (its socket and its abort signal) and one on the server's side.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const TempDir work("halvic-clients");
  std::vector<unsigned char> file(mib_each << 20);
  std::uint32_t state = 12345;
  for (auto& byte : file) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  {
    std::ofstream out(work.path() / "clip.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }

  halvic::server::ServerOptions options;
  options.root = work.path();
  options.port = 0;
  options.max_clients = static_cast<std::size_t>(clients) + 16;
  options.max_per_address = options.max_clients;  // every client comes from 127.0.0.1
  halvic::server::Server server(options);
  server.Start();
  const std::string uri = "vodu://127.0.0.1:" + std::to_string(server.Port()) + "/clip.bin";
  std::printf("%d library clients, each fetching %llu MiB from the reference server (%s)\n",
              clients, static_cast<unsigned long long>(mib_each), uri.c_str());

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::atomic<long> peak_anon_kib{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long threads = StatusField("Threads:");
      if (threads > peak_threads.load()) peak_threads.store(threads);
      const long anon = StatusField("RssAnon:");
      if (anon > peak_anon_kib.load()) peak_anon_kib.store(anon);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const long before_anon_kib = StatusField("RssAnon:");
  std::vector<std::unique_ptr<Stream>> streams;
  int refused = 0;
  const auto setup_start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    auto stream = std::make_unique<Stream>();
    stream->stub = Halvic_Create();
    stream->file = &file;
    Halvic_SetCallback(stream->stub, &Stream::OnFrame, stream.get());
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX];
    int rc = ERR_TIMEOUT;
    // A loaded machine may miss the 1000 ms reply wait; a host asks again.
    for (int attempt = 0; attempt < 3 && rc == ERR_TIMEOUT; ++attempt) {
      rc = Halvic_QueryStreamInfo(stream->stub, uri.c_str(), &type, text);
    }
    if (rc == ERR_OK) rc = Halvic_ConnectByURI(stream->stub, uri.c_str(), 0, 0);
    if (rc != ERR_OK) {
      ++refused;
      stream->done.store(true);
    }
    streams.push_back(std::move(stream));
  }
  const double setup = Seconds(Clock::now() - setup_start);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const long setup_anon_kib = StatusField("RssAnon:");

  const auto stream_start = Clock::now();
  for (auto& stream : streams) {
    if (!stream->done.load()) Halvic_AskForNextFrames(stream->stub);
  }
  const auto deadline = stream_start + std::chrono::seconds(300);
  bool all_done = false;
  while (!all_done && Clock::now() < deadline) {
    all_done = true;
    for (auto& stream : streams) {
      if (!stream->done.load(std::memory_order_acquire)) {
        all_done = false;
        break;
      }
    }
    if (!all_done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double streaming = Seconds(Clock::now() - stream_start);
  sampling.store(false);
  sampler.join();
  const long peak_rss_kib = StatusField("VmHWM:");
  // Every client still connected, its stream over: past the client's idle waits (250 ms, then
  // 1 s more), what each holds while it waits for its host.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const long idle_anon_kib = StatusField("RssAnon:");

  int exact = 0;
  std::uint64_t bytes = 0;
  for (auto& stream : streams) {
    if (stream->done.load(std::memory_order_acquire)) {
      bytes += stream->offset;
      if (!stream->mismatch && stream->offset == file.size()) ++exact;
    }
  }
  for (auto& stream : streams) {
    Halvic_Disconnect(stream->stub);
    Halvic_Destroy(stream->stub);
  }
  server.Stop();

  std::printf("%-44s %d of %d (%d not set up%s)\n", "byte-exact streams", exact, clients, refused,
              all_done ? "" : ", some never ended");
  std::printf("%-44s %.2f s (%.2f ms a client)\n", "set-up (query + open, one after another)",
              setup, setup * 1e3 / clients);
  std::printf("%-44s %.2f GiB/s (%.2f s)\n", "aggregate throughput",
              static_cast<double>(bytes) / (1u << 30) / streaming, streaming);
  std::printf("%-44s %ld\n", "peak threads (process, server included)", peak_threads.load());
  // The server maps the served file once per connection, and RSS counts the same cached pages
  // again for every mapping; the anonymous part (heaps, stacks, buffers) is what the process
  // itself holds.
  std::printf("%-44s %.0f MiB\n", "peak RSS (process, server included)",
              static_cast<double>(peak_rss_kib) / 1024.0);
  std::printf("%-44s %.0f MiB\n", "  of it anonymous (without the file's pages)",
              static_cast<double>(peak_anon_kib.load()) / 1024.0);
  std::printf("%-44s %.0f KiB (%.0f MiB in all, server included)\n",
              "idle anonymous memory a connected client",
              static_cast<double>(idle_anon_kib - before_anon_kib) / clients,
              static_cast<double>(idle_anon_kib - before_anon_kib) / 1024.0);
  std::printf("%-44s %.0f KiB\n", "  the same before its stream (set up, idle)",
              static_cast<double>(setup_anon_kib - before_anon_kib) / clients);
  return exact == clients ? 0 : 1;
}

}  // namespace bench
