// Arbitrary bytes, cut into arbitrary blocks, fed to the byte reader: every record it finishes
// holds 1 to 262144 bytes, nothing reads or writes out of bounds (AddressSanitizer), after a
// Reset the same blocks give the same records again, as to a new reader, and received into the
// reassembler's chunks (where frames that lie whole are taken as they lie) they give the same
// records as copied, also when large receives stand for several blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "protocol/frame_assembler.h"
#include "protocol/frame_reader.h"

namespace {

using Records = std::vector<std::vector<std::uint8_t>>;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Takes every finished record, keeps a copy of its bytes and hands it back for reuse, as the
// client does.
void Drain(halvic::FrameReader& reader, Records* records) {
  while (reader.HasRecords()) {
    halvic::FrameHandle record = reader.TakeRecord();
    Check(record != nullptr);
    Check(record->Length() >= 1 && record->Length() <= halvic::FrameRecord::kCapacity);
    if (records != nullptr) records->emplace_back(record->Body().begin(), record->Body().end());
    reader.Recycle(std::move(record));
  }
  Check(reader.TakeRecord() == nullptr);
}

// The first byte of each block says how long the block is (1 to 4096, like a socket read), so
// the fuzzer explores block borders as well as contents.
std::size_t NextBlock(const std::uint8_t* data, std::size_t size, std::size_t* at) {
  const std::uint8_t control = data[(*at)++];
  std::size_t n = (static_cast<std::size_t>(control & 0x7F) + 1) * 32;
  if (control & 0x80) n = static_cast<std::size_t>(control & 0x7F) + 1;
  return n < size - *at ? n : size - *at;
}

Records FeedInBlocks(halvic::FrameReader& reader, const std::uint8_t* data, std::size_t size) {
  Records records;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = NextBlock(data, size, &at);
    reader.Feed(data + at, static_cast<std::uint32_t>(n));
    Drain(reader, &records);
    at += n;
  }
  return records;
}

// The same blocks received into the reassembler's chunks, as the receive thread does.
// Takes the records out as the client's dispatch does: in batches, handed back together.
void TakeAll(halvic::FrameAssembler& assembler, Records* into) {
  halvic::FrameQueue::Entry entries[64];
  while (const std::size_t taken = assembler.TakeUpTo(entries, 64)) {
    for (std::size_t i = 0; i < taken; ++i) {
      const auto body = entries[i].record->Body();
      Check(entries[i].length == body.size() && entries[i].body == body.data());
      into->emplace_back(body.begin(), body.end());
    }
    assembler.RecycleAll(entries, taken);
  }
}

Records ReceiveInBlocks(const std::uint8_t* data, std::size_t size) {
  halvic::FrameAssembler assembler;
  Records records;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = NextBlock(data, size, &at);
    if (n == 0) break;
    halvic::ReceiveSpan spans[8];
    // A block of up to 4096 bytes always gets room for all of it (in one span, or in the parts
    // of a planned receive), so the block's borders stay as they are.
    const std::size_t count = assembler.Reserve(static_cast<std::uint32_t>(n), spans, 8);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count && filled < n; ++i) {
      const std::size_t part = std::min<std::size_t>(spans[i].size, n - filled);
      std::memcpy(spans[i].data, data + at + filled, part);
      filled += part;
    }
    Check(filled == n);
    assembler.FeedReceived(spans, count, static_cast<std::uint32_t>(n));
    TakeAll(assembler, &records);
    at += n;
  }
  return records;
}

// The whole input as a stream received in large receives (of sizes drawn from the input's
// length) into chunks, against the same receives fed in 4096-byte blocks: a receive must read
// as its blocks would, whatever it holds.
void CheckLargeReceives(const std::uint8_t* data, std::size_t size) {
  halvic::FrameAssembler assembler;
  halvic::FrameReader blocks;
  Records received, expected;
  std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
  for (std::size_t at = 0; at < size;) {
    state = state * 1664525u + 1013904223u;
    const auto wanted = static_cast<std::uint32_t>(1 + (state >> 8) % (3 * 4096 + 100));
    halvic::ReceiveSpan spans[8];
    const std::size_t count = assembler.Reserve(wanted, spans, 8);
    Check(count >= 1);
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < count && at + length < size; ++i) {
      const auto part =
          static_cast<std::uint32_t>(std::min<std::size_t>(spans[i].size, size - at - length));
      std::memcpy(spans[i].data, data + at + length, part);
      length += part;
    }
    assembler.FeedReceived(spans, count, length);
    TakeAll(assembler, &received);
    for (std::uint32_t off = 0; off < length; off += halvic::kReceiveBlockSize) {
      blocks.Feed(data + at + off, std::min(halvic::kReceiveBlockSize, length - off));
      Drain(blocks, &expected);
    }
    at += length;
  }
  Check(received == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvic::FrameReader reader;
  const Records first = FeedInBlocks(reader, data, size);
  // Whatever the stream left half-read, a Reset starts the reader afresh.
  reader.Reset();
  Check(FeedInBlocks(reader, data, size) == first);
  Check(ReceiveInBlocks(data, size) == first);
  CheckLargeReceives(data, size);
  // One large block too: the transport never sends more than 4096 at once, but Feed must not
  // care.
  halvic::FrameReader whole;
  whole.Feed(data, static_cast<std::uint32_t>(size));
  Drain(whole, nullptr);
  return 0;
}
