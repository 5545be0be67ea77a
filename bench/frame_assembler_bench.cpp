// Feed plus draining the queue, against a plain memcpy of the same bytes in the same blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/frame_assembler.h"

namespace {

// Records do not line up with these blocks: 4096 bytes hold 682 six-byte acks and 4 bytes of the
// next, so partial records carry over from one Feed to the next.
constexpr std::size_t kBlock = 4096;

std::vector<std::uint8_t> FragmentStream(std::size_t messages) {
  // Messages of eight 32767-byte fragments: the largest a record holds.
  std::vector<std::uint8_t> out;
  for (std::size_t m = 0; m < messages; ++m) {
    for (std::uint8_t i = 0; i < 8; ++i) {
      // Five magic letters, type 4, the number of fragments, this one's index, then the length low
      // byte first: 0xFF, 0x7F is 32767.
      const std::uint8_t header[] = {'P', 'h', 'y', 'd', 'e', 4, 8, i, 0xFF, 0x7F};
      out.insert(out.end(), header, header + sizeof header);
      out.insert(out.end(), 32767, static_cast<std::uint8_t>(m + i));
    }
  }
  return out;
}

std::vector<std::uint8_t> AckStream(std::size_t messages) {
  std::vector<std::uint8_t> out;
  for (std::size_t m = 0; m < messages; ++m) {
    const std::uint8_t ack[] = {'P', 'h', 'y', 'd', 'e', 2};
    out.insert(out.end(), ack, ack + sizeof ack);
  }
  return out;
}

const std::vector<std::uint8_t>& Stream(int kind) {
  // Both streams are built on the first call, whichever kind is asked for. The benchmarks take
  // their reference before the timing loop, so building is not measured.
  static const std::vector<std::uint8_t> fragments = FragmentStream(32);  // 8 MiB
  static const std::vector<std::uint8_t> acks = AckStream(1 << 20);       // 6 MiB
  return kind == 0 ? fragments : acks;
}

void BM_FeedAndDrain(benchmark::State& state) {
  const auto& stream = Stream(static_cast<int>(state.range(0)));
  halvic::FrameAssembler assembler;
  std::size_t records = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kBlock) {
      // The last block may be short: the fragment stream is 32 * 8 * 32777 = 8390912 bytes, which
      // leaves 2304 after 2048 full blocks.
      const std::size_t n = std::min(kBlock, stream.size() - at);
      assembler.Feed(stream.data() + at, static_cast<std::uint32_t>(n));
      halvic::FrameQueue::Entry entries[64];
      // One block can complete hundreds of acks, so entries are taken 64 at a time until none is
      // left. They go back through RecycleAll before the next take overwrites the array.
      while (const std::size_t taken = assembler.TakeUpTo(entries, 64)) {
        for (std::size_t i = 0; i < taken; ++i) benchmark::DoNotOptimize(entries[i].body);
        records += taken;
        assembler.RecycleAll(entries, taken);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeedAndDrain)->Arg(0)->Name("FeedAndDrain/32KiB_fragments");
BENCHMARK(BM_FeedAndDrain)->Arg(1)->Name("FeedAndDrain/6B_acks");

void BM_Memcpy(benchmark::State& state) {
  const auto& stream = Stream(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> sink(halvic::kMaxMessageSize);
  for (auto _ : state) {
    std::size_t to = 0;
    for (std::size_t at = 0; at < stream.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, stream.size() - at);
      // Wraps before a block that would not fit, so the copy stays inside the sink as long as that
      // holds at least one block.
      if (to + n > sink.size()) to = 0;
      std::memcpy(sink.data() + to, stream.data() + at, n);
      to += n;
    }
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_Memcpy)->Arg(0)->Name("Memcpy/32KiB_fragments");
BENCHMARK(BM_Memcpy)->Arg(1)->Name("Memcpy/6B_acks");

}  // namespace

BENCHMARK_MAIN();
