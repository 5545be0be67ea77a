// What the client library costs on top of the wire. A sender of the benchmark's own (another
// process, answering from memory) streams to a plain one-thread TCP reader, to the library's
// callback API (into a callback that only counts, and one that copies), to a bare ring reader
// on the callback API (its two copies and little else) and to its stream API (64 KiB reads
// into a buffer), in interleaved rounds; then the seek round trip through
// SetPos next to a plain request/reply, and the start of a stream. The same figures against the
// reference server follow, labelled as such: those measure the server as much as the reader.
//
//   fetch_bench [--size-mib N] [--rounds N] [--seeks N] [--starts N] [--only WHAT]
//               [--stream-read-kib N]
//   fetch_bench --clients N[,N...] [--client-mib N]
//
// --only streams: the memory sender's streaming rounds and their table, nothing after them.
// --only library: of those, the library's rounds alone (for a profiler: `perf record -g`);
// --only stream: the stream API's rounds alone.
// --only seeks: the memory sender's seek round trips alone.
// --clients 1000,5000: the many-clients runs one after another in this process, with the
// ratio of their aggregate throughputs.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "library_runs.h"
#include "many_clients.h"
#include "memory_sender.h"
#include "ring_runs.h"
#include "server/server.h"
#include "stream_runs.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// One reader's figures over the rounds: payload GiB/s and CPU seconds per GiB.
struct Figure {
  std::vector<double> rate;
  std::vector<double> cpu;
  double Rate() { return Quantile(rate, 0.5); }
  double Cpu() { return Quantile(cpu, 0.5); }
};

void Measure(Figure& figure, std::uint64_t expected, const std::function<std::uint64_t()>& run) {
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  const std::uint64_t bytes = run();
  const double took = Seconds(Clock::now() - t0);
  const double cpu = ProcessCpuSeconds() - cpu0;
  if (bytes != expected) {
    throw std::runtime_error("a stream gave " + std::to_string(bytes) + " bytes of " +
                             std::to_string(expected));
  }
  const double gib = static_cast<double>(bytes) / kGiB;
  figure.rate.push_back(gib / took);
  figure.cpu.push_back(cpu / gib);
}

struct Readers {
  Figure plain4k, plain64k, library, library_copy, ring, stream;
};

// The stream API's reads: the size a host such as a demuxer or a file copy uses
// (--stream-read-kib sets another).
std::uint32_t g_stream_read = 65536;

std::uint32_t g_seek_frames = 0;
std::uint32_t SeekTarget(int i) {
  // From 2 up: a reply of 1 reads as a time-out to the library's caller.
  return 2 + static_cast<std::uint32_t>(i * 37) % (g_seek_frames - 2);
}

// The seeks of both kinds, each run on a new connection; the first kFirstSeeks of each run
// are also counted apart: a new client's first seeks must be as quick as its later ones.
constexpr int kFirstSeeks = 100;
struct SeekFigures {
  std::vector<double> all, first;
  double cpu_s = 0, first_cpu_s = 0;
  int count = 0, first_count = 0, runs = 0;

  void Add(const SeekRun& run) {
    all.insert(all.end(), run.us.begin(), run.us.end());
    const std::size_t firsts = std::min<std::size_t>(run.us.size(), kFirstSeeks);
    first.insert(first.end(), run.us.begin(), run.us.begin() + static_cast<long>(firsts));
    cpu_s += run.cpu_s;
    first_cpu_s += run.first_cpu_s;
    count += static_cast<int>(run.us.size());
    first_count += static_cast<int>(firsts);
    ++runs;
  }
  double CpuUs() const { return cpu_s * 1e6 / count; }
  double FirstCpuUs() const { return first_cpu_s * 1e6 / first_count; }
};
struct Seeks {
  SeekFigures library, plain;
};

// Interleaved in slices, so that both see the same moments of a shared machine.
Seeks MeasureSeeks(const std::string& uri, std::uint16_t port, const std::string& path, int count) {
  Seeks seeks;
  const int slice = std::max(count / 8, 1);
  for (int done = 0; done < count; done += slice) {
    seeks.library.Add(LibrarySeeks(uri, slice, kFirstSeeks, &SeekTarget));
    seeks.plain.Add(PlainSeeks(port, path, slice, kFirstSeeks, &SeekTarget));
  }
  return seeks;
}

void PrintSeeks(Seeks& s) {
  SeekFigures& lib = s.library;
  SeekFigures& raw = s.plain;
  const double lib50 = Quantile(lib.all, 0.5), lib99 = Quantile(lib.all, 0.99);
  const double raw50 = Quantile(raw.all, 0.5), raw99 = Quantile(raw.all, 0.99);
  const double lib_first = Quantile(lib.first, 0.5), raw_first = Quantile(raw.first, 0.5);
  std::printf("%-46s %10s %10s %12s %12s %12s\n", "seek round trip (16-byte request)", "p50 us",
              "p99 us", "CPU us/seek", "first p50", "first CPU");
  auto row = [](const char* what, double p50, double p99, double cpu, double first50,
                double first_cpu) {
    std::printf("%-46s %10.1f %10.1f %12.1f %12.1f %12.1f\n", what, p50, p99, cpu, first50,
                first_cpu);
  };
  row("  library (Halvic_SetPos)", lib50, lib99, lib.CpuUs(), lib_first, lib.FirstCpuUs());
  row("  plain TCP request/reply", raw50, raw99, raw.CpuUs(), raw_first, raw.FirstCpuUs());
  std::printf("%-46s %10.2f %10.2f %12.2f %12.2f %12.2f\n", "  ratio library / plain",
              lib50 / raw50, lib99 / raw99, lib.CpuUs() / raw.CpuUs(), lib_first / raw_first,
              lib.FirstCpuUs() / raw.FirstCpuUs());
  std::printf("  (first: the first %d seeks of each new connection; %d connections of each)\n",
              kFirstSeeks, lib.runs);
}

void PrintStarts(const std::string& uri, int count) {
  std::vector<double> query, open, first;
  for (int i = 0; i < count; ++i) {
    const StartTimes t = LibraryStart(uri);
    query.push_back(t.query_ms);
    open.push_back(t.open_ms);
    first.push_back(t.first_frame_ms);
  }
  const double q = Quantile(query, 0.5), o = Quantile(open, 0.5), f = Quantile(first, 0.5);
  std::printf("%-46s %.2f + %.2f + %.2f = %.2f ms\n",
              "stream start, median: query + open + first frame", q, o, f, q + o + f);
}

std::uint64_t g_rounds_printed = 0;
void PrintRound(const char* what, Figure& f) {
  std::printf("  %-40s %6.2f GiB/s %6.3f s/GiB\n", what, f.rate.back(), f.cpu.back());
  ++g_rounds_printed;
}

void PrintReaders(const char* frames, Readers& r) {
  const double lib = r.library.Rate(), p4 = r.plain4k.Rate(), p64 = r.plain64k.Rate();
  std::printf("%-22s %9.2f (%5.3f) %9.2f (%5.3f) %9.2f (%5.3f) %8.2f %8.1fx\n", frames, p4,
              r.plain4k.Cpu(), p64, r.plain64k.Cpu(), lib, r.library.Cpu(), lib / p64,
              r.library.Cpu() / r.plain64k.Cpu());
}

void PrintReadersHeader(int rounds) {
  std::printf("payload GiB/s (CPU s per GiB, user+sys), median of %d rounds\n", rounds);
  std::printf("%-22s %17s %17s %17s %8s %9s\n", "frames x batch", "plain 4 KiB reads",
              "plain 64 KiB reads", "library", "lib/p64", "CPU l/p64");
}

// The stream API against the callback API it is built on, the same stream in the same rounds:
// the callback both as the library's own measure (it only counts the bytes) and as a host that
// keeps the bytes must use it (copying each frame out before the callback returns).
void PrintStreamHeader(int rounds) {
  std::printf("stream API (%u KiB reads) against the callback API, median of %d rounds\n",
              g_stream_read >> 10, rounds);
  std::printf("%-14s %15s %15s %15s %9s %9s %9s %9s\n", "frames x batch", "callback count",
              "callback copy", "stream API", "rate s/n", "CPU s/n", "rate s/c", "CPU s/c");
}

// The median of one figure over another round by round: the two ran back to back in each
// round, so the ratio sees the same moment of a shared machine.
double PairedMedian(const std::vector<double>& over, const std::vector<double>& under) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < over.size() && i < under.size(); ++i) {
    if (under[i] > 0) ratios.push_back(over[i] / under[i]);
  }
  return ratios.empty() ? 0 : Quantile(ratios, 0.5);
}

void PrintStreamPaired(const char* frames, const Readers& r) {
  std::printf("%-14s %33s %7.2fx %8.2fx %8.2fx %8.2fx\n", frames,
              "round by round:", PairedMedian(r.stream.rate, r.library.rate),
              PairedMedian(r.stream.cpu, r.library.cpu),
              PairedMedian(r.stream.rate, r.library_copy.rate),
              PairedMedian(r.stream.cpu, r.library_copy.cpu));
}

void PrintStream(const char* frames, Readers& r) {
  const double lib = r.library.Rate(), copy = r.library_copy.Rate(), stream = r.stream.Rate();
  std::printf("%-14s %7.2f (%5.3f) %7.2f (%5.3f) %7.2f (%5.3f) %8.2fx %8.2fx %8.2fx %8.2fx\n",
              frames, lib, r.library.Cpu(), copy, r.library_copy.Cpu(), stream, r.stream.Cpu(),
              stream / lib, r.stream.Cpu() / r.library.Cpu(), stream / copy,
              r.stream.Cpu() / r.library_copy.Cpu());
}

// The stream API against a bare ring reader on the callback API (bench/ring_runs.h): what the
// stream's own machinery adds to the two copies, or saves.
void PrintRingHeader(int rounds) {
  std::printf(
      "stream API against a bare ring reader on the callback API (%u KiB reads), "
      "median of %d rounds\n",
      g_stream_read >> 10, rounds);
  std::printf("%-14s %15s %15s %9s %9s %9s %9s\n", "frames x batch", "ring", "stream API",
              "rate s/r", "CPU s/r", "rate rnd", "CPU rnd");
}

void PrintRing(const char* frames, Readers& r) {
  const double ring = r.ring.Rate(), stream = r.stream.Rate();
  std::printf("%-14s %7.2f (%5.3f) %7.2f (%5.3f) %8.2fx %8.2fx %8.2fx %8.2fx\n", frames, ring,
              r.ring.Cpu(), stream, r.stream.Cpu(), stream / ring, r.stream.Cpu() / r.ring.Cpu(),
              PairedMedian(r.stream.rate, r.ring.rate), PairedMedian(r.stream.cpu, r.ring.cpu));
}

int Main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int rounds = 5, seeks = 2000, starts = 50;
  std::vector<int> clients;
  std::uint64_t client_mib = 4;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--size-mib") size_mib = std::strtoull(value, nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(value);
    if (flag == "--seeks") seeks = std::atoi(value);
    if (flag == "--starts") starts = std::atoi(value);
    if (flag == "--clients") {
      std::istringstream list(value);
      for (std::string count; std::getline(list, count, ',');) {
        if (std::atoi(count.c_str()) > 0) clients.push_back(std::atoi(count.c_str()));
      }
    }
    if (flag == "--client-mib") client_mib = std::strtoull(value, nullptr, 10);
    if (flag == "--only") only = value;
    if (flag == "--stream-read-kib") {
      g_stream_read = static_cast<std::uint32_t>(std::clamp(std::atoi(value), 1, 65536)) << 10;
    }
  }
  if (!clients.empty()) return RunManyClients(clients, std::max<std::uint64_t>(client_mib, 1));
  size_mib = std::max<std::uint64_t>(size_mib, 16);
  rounds = std::max(rounds, 1);
  seeks = std::max(seeks, 16);
  starts = std::max(starts, 1);

  const StreamShape big{65536, 64}, small{4096, 1024};
  // Forked first: the process has no other thread yet.
  MemorySender sender({big, small});
  const std::uint64_t bytes = size_mib << 20;
  auto uri_of = [](std::uint16_t port, const std::string& path) {
    return "vodu://127.0.0.1:" + std::to_string(port) + "/" + path;
  };

  std::printf("== against the benchmark's memory sender (another process, 127.0.0.1:%u)\n",
              sender.Port());
  std::printf(
      "%llu MiB of frame data a stream; 64 KiB frames in 32767-byte fragments, 64 a "
      "batch; 4 KiB frames, 1024 a batch\n",
      static_cast<unsigned long long>(size_mib));
  Readers readers[2];
  const StreamShape shapes[2] = {big, small};
  const char* names[2] = {"64 KiB", "4 KiB"};
  for (int round = 0; round < rounds && only != "seeks"; ++round) {
    std::printf("round %d\n", round + 1);
    for (int s = 0; s < 2; ++s) {
      const std::string path = MemorySender::Path(shapes[s], bytes / shapes[s].frame_size);
      const std::string uri = uri_of(sender.Port(), path);
      Readers& r = readers[s];
      if (only == "library") {
        Measure(r.library, bytes, [&] { return LibraryFetch(uri); });
        PrintRound((std::string("library, ") + names[s] + " frames").c_str(), r.library);
        continue;
      }
      if (only == "stream") {
        Measure(r.stream, bytes, [&] { return StreamFetch(uri, g_stream_read); });
        PrintRound((std::string("stream API, ") + names[s] + " frames").c_str(), r.stream);
        continue;
      }
      Measure(r.plain4k, bytes, [&] { return PlainFetch(sender.Port(), path, 4096); });
      PrintRound((std::string("plain 4 KiB reads, ") + names[s] + " frames").c_str(), r.plain4k);
      Measure(r.plain64k, bytes, [&] { return PlainFetch(sender.Port(), path, 65536); });
      PrintRound((std::string("plain 64 KiB reads, ") + names[s] + " frames").c_str(), r.plain64k);
      Measure(r.library, bytes, [&] { return LibraryFetch(uri); });
      PrintRound((std::string("library, ") + names[s] + " frames").c_str(), r.library);
      Measure(r.library_copy, bytes, [&] { return LibraryFetch(uri, true); });
      PrintRound((std::string("library copying out, ") + names[s] + " frames").c_str(),
                 r.library_copy);
      Measure(r.ring, bytes, [&] { return RingFetch(uri, g_stream_read); });
      PrintRound((std::string("ring on the callback API, ") + names[s] + " frames").c_str(),
                 r.ring);
      Measure(r.stream, bytes, [&] { return StreamFetch(uri, g_stream_read); });
      PrintRound((std::string("stream API, ") + names[s] + " frames").c_str(), r.stream);
    }
  }
  if (only == "library" || only == "stream") return 0;
  if (only != "seeks") {
    std::printf("\n");
    PrintReadersHeader(rounds);
    PrintReaders("64 KiB x 64", readers[0]);
    PrintReaders("4 KiB x 1024", readers[1]);
    std::printf("\n");
    PrintStreamHeader(rounds);
    PrintStream("64 KiB x 64", readers[0]);
    PrintStream("4 KiB x 1024", readers[1]);
    std::printf("the same ratios as medians of each round's own ratio:\n");
    PrintStreamPaired("64 KiB x 64", readers[0]);
    PrintStreamPaired("4 KiB x 1024", readers[1]);
    std::printf("\n");
    PrintRingHeader(rounds);
    PrintRing("64 KiB x 64", readers[0]);
    PrintRing("4 KiB x 1024", readers[1]);
  }
  if (only == "streams") return 0;
  std::printf("\n");
  g_seek_frames = 100000;
  const std::string seek_path = MemorySender::Path(big, g_seek_frames);
  Seeks memory_seeks =
      MeasureSeeks(uri_of(sender.Port(), seek_path), sender.Port(), seek_path, seeks);
  PrintSeeks(memory_seeks);
  if (only == "seeks") return 0;
  PrintStarts(uri_of(sender.Port(), MemorySender::Path(big, 1024)), starts);

  // The reference server, in this process: its figures include the server's own cost.
  const TempDir work("halvic-bench");
  // A sparse file, read once so that it is in the page cache for every fetch.
  { std::ofstream create(work.path() / "big.bin", std::ios::binary); }
  fs::resize_file(work.path() / "big.bin", bytes);
  {
    std::ifstream warm(work.path() / "big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (warm.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  halvic::server::ServerOptions options;
  options.root = work.path();
  options.port = 0;
  options.frame_size = 65536;
  options.frames_per_batch = 64;
  halvic::server::Server server(options);
  server.Start();
  const std::string server_uri = uri_of(server.Port(), "big.bin");
  std::printf(
      "\n== against the reference server (halvic serve, in this process, 127.0.0.1:%u): "
      "its own cost is in these figures\n",
      server.Port());
  const int server_rounds = std::max(rounds / 2, 1);
  Readers served;
  for (int round = 0; round < server_rounds; ++round) {
    Measure(served.plain4k, bytes, [&] { return PlainFetch(server.Port(), "big.bin", 4096); });
    Measure(served.plain64k, bytes, [&] { return PlainFetch(server.Port(), "big.bin", 65536); });
    Measure(served.library, bytes, [&] { return LibraryFetch(server_uri); });
    Measure(served.library_copy, bytes, [&] { return LibraryFetch(server_uri, true); });
    Measure(served.stream, bytes, [&] { return StreamFetch(server_uri, g_stream_read); });
  }
  std::printf("payload GiB/s, median of %d rounds (CPU includes the server's)\n", server_rounds);
  std::printf("%-46s %.2f\n", "  plain 4 KiB reads", served.plain4k.Rate());
  std::printf("%-46s %.2f\n", "  plain 64 KiB reads", served.plain64k.Rate());
  std::printf("%-46s %.2f\n", "  library", served.library.Rate());
  const std::string stream_label =
      "  stream API (" + std::to_string(g_stream_read >> 10) + " KiB reads)";
  std::printf("%-46s %.2f\n", stream_label.c_str(), served.stream.Rate());
  std::printf("%-46s %.2f\n", "  ratio library / plain 64 KiB",
              served.library.Rate() / served.plain64k.Rate());
  std::printf("%-46s %.2f\n", "  library copying each frame out", served.library_copy.Rate());
  std::printf("%-46s %.2f (CPU %.2f)\n", "  ratio stream API / callback API",
              served.stream.Rate() / served.library.Rate(),
              served.stream.Cpu() / served.library.Cpu());
  std::printf("%-46s %.2f (CPU %.2f)\n", "  ratio stream API / callback API copying",
              served.stream.Rate() / served.library_copy.Rate(),
              served.stream.Cpu() / served.library_copy.Cpu());
  std::printf("%-46s %.2f\n", "  plain 64 KiB: server / memory sender",
              served.plain64k.Rate() / readers[0].plain64k.Rate());
  g_seek_frames = static_cast<std::uint32_t>(bytes / options.frame_size);
  Seeks server_seeks = MeasureSeeks(server_uri, server.Port(), "big.bin", seeks);
  PrintSeeks(server_seeks);
  PrintStarts(server_uri, starts);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fetch_bench: %s\n", e.what());
    return 1;
  }
}
