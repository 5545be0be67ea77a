#include "many_clients.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "halvic.h"
#include "server/server.h"
#include "server_process.h"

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

// A field of a process's status, in its unit (KiB for memory); 0 when it cannot be read.
long StatusField(const char* name, const char* status_path = "/proc/self/status") {
  std::ifstream status(status_path);
  std::string line;
  const std::size_t size = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, size, name) == 0) return std::strtol(line.c_str() + size, nullptr, 10);
  }
  return 0;
}

// The pages the system's TCP sockets hold now (the figure its memory pressure is judged by).
long TcpPages() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string line;
  while (std::getline(sockstat, line)) {
    if (line.compare(0, 4, "TCP:") != 0) continue;
    const std::size_t at = line.find(" mem ");
    return at == std::string::npos ? 0 : std::strtol(line.c_str() + at + 5, nullptr, 10);
  }
  return 0;
}

// The system's TCP memory pressure mark in pages (the middle of tcp_mem).
long TcpPressurePages() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  long low = 0, pressure = 0;
  in >> low >> pressure;
  return pressure;
}

// One counter of the system's network statistics (/proc/net/snmp or /proc/net/netstat: a line
// of names, then a line of values, both beginning with the group's name); -1 when absent.
long NetCounter(const char* file, const std::string& group, const std::string& name) {
  std::ifstream in(file);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.compare(0, group.size() + 1, group + ":") != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::strtol(value.c_str(), nullptr, 10);
    }
  }
  return -1;
}

struct NetCounters {
  long retransmits = NetCounter("/proc/net/snmp", "Tcp", "RetransSegs");
  long pressures = NetCounter("/proc/net/netstat", "TcpExt", "TCPMemoryPressures");
  long pruned = NetCounter("/proc/net/netstat", "TcpExt", "PruneCalled");
};

// Descriptors: a client's socket and abort signal, the server's socket and file for it, and
// room for the rest. Raising the hard limit needs the privilege; without it the soft one rises
// as far as it may, and a run past it shows as clients not set up.
void RaiseFileLimit(int clients) {
  const rlim_t wanted = static_cast<rlim_t>(clients) * 4 + 256;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

struct RunResult {
  bool exact = false;
  double rate = 0;  // aggregate GiB/s
};

RunResult RunOnce(int clients, const std::vector<unsigned char>& file, const fs::path& root) {
  RaiseFileLimit(clients);
  halvic::server::ServerOptions options;
  options.root = root;
  options.port = 0;
  options.max_clients = static_cast<std::size_t>(clients) + 16;
  options.max_per_address = options.max_clients;  // every client comes from 127.0.0.1
  // Forked while the process has no other thread: the last run's clients and sampler are gone.
  const ServerProcess server(options);
  const std::string server_status = "/proc/" + std::to_string(server.Pid()) + "/status";
  const std::string uri = "vodu://127.0.0.1:" + std::to_string(server.Port()) + "/clip.bin";
  std::printf("%d library clients, each fetching %llu MiB from the reference server (%s)\n",
              clients, static_cast<unsigned long long>(file.size() >> 20), uri.c_str());

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::atomic<long> peak_anon_kib{0};
  std::atomic<long> peak_server_anon_kib{0};
  std::atomic<long> peak_tcp_pages{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long pages = TcpPages();
      if (pages > peak_tcp_pages.load()) peak_tcp_pages.store(pages);
      const long threads = StatusField("Threads:");
      if (threads > peak_threads.load()) peak_threads.store(threads);
      const long anon = StatusField("RssAnon:");
      if (anon > peak_anon_kib.load()) peak_anon_kib.store(anon);
      const long server_anon = StatusField("RssAnon:", server_status.c_str());
      if (server_anon > peak_server_anon_kib.load()) peak_server_anon_kib.store(server_anon);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const long before_anon_kib = StatusField("RssAnon:");
  const long server_before_kib = StatusField("RssAnon:", server_status.c_str());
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
  const long server_setup_kib = StatusField("RssAnon:", server_status.c_str());

  const NetCounters net_before;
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
  const NetCounters net_after;
  sampling.store(false);
  sampler.join();
  // Every client still connected, its stream over: past the client's idle waits (250 ms, then
  // 1 s more), what each holds while it waits for its host.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const long idle_anon_kib = StatusField("RssAnon:");
  const long server_idle_kib = StatusField("RssAnon:", server_status.c_str());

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

  std::printf("%-44s %d of %d (%d not set up%s)\n", "byte-exact streams", exact, clients, refused,
              all_done ? "" : ", some never ended");
  std::printf("%-44s %.2f s (%.2f ms a client)\n", "set-up (query + open, one after another)",
              setup, setup * 1e3 / clients);
  const double rate = static_cast<double>(bytes) / (1u << 30) / streaming;
  std::printf("%-44s %.2f GiB/s (%.2f s)\n", "aggregate throughput", rate, streaming);
  std::printf("%-44s %.0f MiB (system's pressure mark %.0f MiB)\n",
              "peak TCP socket memory (the whole system)",
              static_cast<double>(peak_tcp_pages.load()) * 4096 / (1 << 20),
              static_cast<double>(TcpPressurePages()) * 4096 / (1 << 20));
  std::printf("%-44s %ld retransmitted, %ld pressure, %ld prune\n",
              "TCP events while streaming (whole system)",
              net_after.retransmits - net_before.retransmits,
              net_after.pressures - net_before.pressures, net_after.pruned - net_before.pruned);
  std::printf("%-44s %ld (server: %ld)\n", "peak threads (the clients' process)",
              peak_threads.load(), StatusField("Threads:", server_status.c_str()));
  // Anonymous memory (heaps, stacks, buffers): what each process itself holds; the server's
  // mappings of the served file are the page cache's.
  auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  auto each = [clients](long kib) { return static_cast<double>(kib) / clients; };
  std::printf("%-44s %.0f MiB (server: %.0f MiB)\n", "peak anonymous memory, the clients' process",
              mib(peak_anon_kib.load()), mib(peak_server_anon_kib.load()));
  std::printf("%-44s %.0f KiB (%.0f MiB in all; server: %.0f KiB a connection)\n",
              "idle anonymous memory a connected client", each(idle_anon_kib - before_anon_kib),
              mib(idle_anon_kib - before_anon_kib), each(server_idle_kib - server_before_kib));
  std::printf("%-44s %.0f KiB (server: %.0f KiB a connection)\n",
              "  the same before its stream (set up, idle)", each(setup_anon_kib - before_anon_kib),
              each(server_setup_kib - server_before_kib));
  return {exact == clients, rate};
}

}  // namespace

int RunManyClients(const std::vector<int>& counts, std::uint64_t mib_each) {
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
  std::vector<RunResult> results;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) std::printf("\n");
    results.push_back(RunOnce(counts[i], file, work.path()));
  }
  bool exact = true;
  for (const RunResult& result : results) exact = exact && result.exact;
  if (results.size() > 1) {
    std::printf("\n");
    for (std::size_t i = 1; i < results.size(); ++i) {
      std::printf("aggregate throughput, %d clients / %d clients: %.2f\n", counts[i], counts[0],
                  results[i].rate / results[0].rate);
    }
  }
  return exact ? 0 : 1;
}

}  // namespace bench
