#include "protocol/frame_assembler.h"
#include "protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/wire_messages.h"

namespace halvic {
namespace {

using test::Bytes;
using test::FileInfo;
using test::Fragment;
using test::FragmentHeader;
using test::FrameEndRecord;
using test::HeaderOnly;
using test::Record;

FrameHandle TakeOne(FrameAssembler& assembler) {
  FrameQueue::Entry entry;
  return assembler.TakeUpTo(&entry, 1) == 1 ? std::move(entry.record) : nullptr;
}

void GiveBack(FrameAssembler& assembler, FrameHandle record) {
  FrameQueue::Entry entry;
  entry.record = std::move(record);
  assembler.RecycleAll(&entry, 1);
}

std::vector<std::string> Drain(FrameAssembler& assembler) {
  std::vector<std::string> records;
  while (assembler.HasFrames()) {
    FrameHandle record = TakeOne(assembler);
    if (!record) break;
    records.emplace_back(record->Body().begin(), record->Body().end());
  }
  return records;
}

std::vector<std::string> FeedAndDrain(FrameAssembler& assembler, const std::string& block) {
  assembler.Feed(Bytes(block), static_cast<std::uint32_t>(block.size()));
  return Drain(assembler);
}

// One received block and the records it must complete, no more and no fewer.
struct Step {
  std::string block;
  std::vector<std::string> records;
};

struct StreamCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class AssemblerStream : public testing::TestWithParam<StreamCase> {};

TEST_P(AssemblerStream, QueuesExactlyTheRecordsOfEachBlock) {
  FrameAssembler assembler;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(FeedAndDrain(assembler, steps[i].block), steps[i].records) << "block " << i;
  }
}

const std::string kAbc = Fragment(4, 1, 0, "abc");

INSTANTIATE_TEST_SUITE_P(
    Cases, AssemblerStream,
    testing::Values(
        StreamCase{"one_fragment", {{kAbc, {Record(4, "abc")}}}},
        StreamCase{"two_fragments",
                   {{Fragment(4, 2, 0, "ab"), {}}, {Fragment(4, 2, 1, "c"), {Record(4, "abc")}}}},
        StreamCase{"seek_reply", {{Fragment(5, 1, 0, "0000001234"), {Record(5, "0000001234")}}}},
        StreamCase{"frame_end", {{HeaderOnly(6), {FrameEndRecord()}}}},
        StreamCase{"frame_end_between_fragments",
                   {{Fragment(4, 2, 0, "ab") + HeaderOnly(6), {FrameEndRecord()}},
                    {Fragment(4, 2, 1, "c"), {Record(4, "abc")}}}},
        StreamCase{"open_then_no_file", {{HeaderOnly(2) + HeaderOnly(7), {Record(2), Record(7)}}}},
        // A header-only message whose type byte ends the block is queued at once.
        StreamCase{"open_alone_is_queued_at_once",
                   {{HeaderOnly(2), {Record(2)}}, {HeaderOnly(7), {Record(7)}}}},
        StreamCase{"empty_fragment_ending_block_is_queued_at_once",
                   {{FragmentHeader(4, 1, 0, 0), {Record(4)}}, {kAbc, {Record(4, "abc")}}}},
        StreamCase{"server_full_and_unknown_types",
                   {{HeaderOnly(9) + HeaderOnly(8) + HeaderOnly(200),
                     {Record(9), Record(8), Record(200)}}}},
        StreamCase{"type_0_makes_no_record", {{HeaderOnly(0) + HeaderOnly(7), {Record(7)}}}},
        StreamCase{"type_3_drops_rest_of_block",
                   {{HeaderOnly(3) + HeaderOnly(7) + kAbc, {}}, {HeaderOnly(9), {Record(9)}}}},
        StreamCase{"type_3_ending_block_drops_next_block",
                   {{HeaderOnly(2) + HeaderOnly(3), {Record(2)}},
                    {HeaderOnly(7) + kAbc, {}},
                    {HeaderOnly(9), {Record(9)}}}},
        StreamCase{"only_first_magic_byte_is_compared",
                   {{std::string("\x50\x51\x52\x53\x54\x07", 6), {Record(7)}}}},
        // Unframed bytes are dropped, never joined into a later message.
        StreamCase{
            "unframed_bytes_are_dropped",
            {{"xyz" + HeaderOnly(7), {Record(7)}}, {Fragment(4, 1, 0, "q"), {Record(4, "q")}}}},
        StreamCase{"block_without_magic_is_dropped",
                   {{"garbage without any magic", {}}, {kAbc, {Record(4, "abc")}}}},
        StreamCase{"magic_only_at_odd_nibble_is_no_magic",
                   {{std::string("\x05\x06\x87\x96\x46\x5F", 6), {}}, {kAbc, {Record(4, "abc")}}}},
        StreamCase{"magic_cut_by_block_end_during_resync_is_lost",
                   {{"xxPhy", {}}, {"de\x07" + HeaderOnly(9), {Record(9)}}}},
        StreamCase{"file_info_whole_block", {{FileInfo("abc"), {Record(1, "abc")}}}},
        StreamCase{"file_info_empty_text", {{FileInfo(""), {Record(1)}}}},
        StreamCase{"file_info_cut_across_blocks",
                   {{FileInfo("abcdef").substr(0, 9), {}},
                    {FileInfo("abcdef").substr(9, 3), {}},
                    {FileInfo("abcdef").substr(12), {Record(1, "abcdef")}}}},
        StreamCase{"file_info_sharing_a_block",
                   {{HeaderOnly(2) + FileInfo("abc") + kAbc,
                     {Record(2), Record(1, "abc"), Record(4, "abc")}}}},
        StreamCase{"file_info_while_joining_leaves_accumulation",
                   {{Fragment(4, 2, 0, "ab"), {}},
                    {FileInfo("info"), {Record(1, "info")}},
                    {Fragment(4, 2, 1, "c"), {Record(4, "abc")}}}},
        StreamCase{"last_fragment_first_completes_at_once",
                   {{Fragment(4, 2, 1, "b"), {Record(4, "b")}},
                    {Fragment(4, 2, 0, "a"), {}},
                    {Fragment(4, 2, 1, "c"), {Record(4, "ac")}}}},
        // Index 0 begins a new message; the unfinished one before it is discarded.
        StreamCase{"index_0_starts_a_new_message",
                   {{Fragment(4, 3, 0, "a") + Fragment(4, 3, 1, "b") + Fragment(5, 2, 0, "c") +
                         Fragment(5, 2, 1, "d"),
                     {Record(5, "cd")}}}},
        StreamCase{"joined_message_keeps_type_of_first_fragment",
                   {{Fragment(5, 2, 0, "a") + Fragment(4, 2, 1, "b"), {Record(5, "ab")}}}},
        StreamCase{"count_0_never_completes",
                   {{Fragment(4, 0, 3, "a") + Fragment(4, 0, 1, "b"), {}},
                    {Fragment(4, 2, 1, "c"), {Record(4, "abc")}}}},
        // Lengths of 32768 to 65535 are malformed: no record, joined data discarded.
        StreamCase{
            "malformed_fragment_length",
            {{Fragment(4, 2, 0, "a") + FragmentHeader(4, 2, 1, 0x8000) + "zz" + HeaderOnly(7),
              {Record(7)}},
             {Fragment(4, 2, 1, "q"), {Record(4, "q")}}}},
        StreamCase{
            "malformed_file_info_length",
            {{HeaderOnly(1) + std::string(2, '\0') + test::Le16(0xFFFF) + "abc" + HeaderOnly(2),
              {Record(2)}}}}),
    [](const testing::TestParamInfo<StreamCase>& param_info) { return param_info.param.name; });

TEST(FrameAssembler, FiveKilobyteFragmentSpansTwoBlocks) {
  const std::string data(5120, 'd');
  const std::string message = Fragment(4, 1, 0, data);
  FrameAssembler assembler;
  EXPECT_TRUE(FeedAndDrain(assembler, message.substr(0, 4096)).empty());
  const auto records = FeedAndDrain(assembler, message.substr(4096));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), 5121u);
  EXPECT_EQ(records[0], Record(4, data));
}

// Builds a message of `total` data bytes in fragments of at most 32767.
std::string FragmentedMessage(std::size_t total, char fill) {
  const std::size_t count = (total + 32766) / 32767;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min<std::size_t>(32767, total - i * 32767);
    out += Fragment(4, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(i),
                    std::string(n, fill));
  }
  return out;
}

TEST(FrameAssembler, MessageAtTheSizeLimitIsQueued) {
  FrameAssembler assembler;
  const auto records = FeedAndDrain(assembler, FragmentedMessage(262143, 'x'));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), 262144u);
  EXPECT_EQ(records[0], Record(4, std::string(262143, 'x')));
}

TEST(FrameAssembler, OversizedMessageIsDiscardedWholeAndStreamGoesOn) {
  FrameAssembler assembler;
  const std::string stream = FragmentedMessage(262144, 'x') + HeaderOnly(7) + kAbc;
  // Fed in transport-sized blocks, as it arrives.
  std::vector<std::string> records;
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    auto got = FeedAndDrain(assembler, stream.substr(at, 4096));
    records.insert(records.end(), got.begin(), got.end());
  }
  EXPECT_EQ(records, (std::vector<std::string>{Record(7), Record(4, "abc")}));
}

TEST(FrameAssembler, OversizedUnfinishedMessageDoesNotLeakIntoNext) {
  // Endless fragments with count 0 overflow; the next index-0 fragment starts cleanly.
  FrameAssembler assembler;
  std::string stream;
  for (int i = 0; i < 9; ++i) stream += Fragment(4, 0, 1, std::string(32767, 'x'));
  stream += Fragment(4, 1, 0, "fresh");
  EXPECT_EQ(FeedAndDrain(assembler, stream), (std::vector<std::string>{Record(4, "fresh")}));
}

TEST(FrameAssembler, ResetDiscardsHalfReadMessageAndQueuedRecords) {
  FrameAssembler assembler;
  const std::string first = Fragment(4, 2, 0, "ab");
  assembler.Feed(Bytes(first), static_cast<std::uint32_t>(first.size()));
  const std::string queued = HeaderOnly(7);
  assembler.Feed(Bytes(queued), static_cast<std::uint32_t>(queued.size()));
  ASSERT_TRUE(assembler.HasFrames());
  assembler.Reset();
  EXPECT_FALSE(assembler.HasFrames());
  // The next fragment starts a new accumulation with its own type byte.
  EXPECT_EQ(FeedAndDrain(assembler, Fragment(5, 2, 1, "c")),
            (std::vector<std::string>{Record(5, "c")}));
  // A cut header is forgotten too.
  assembler.Feed(Bytes(kAbc), 4);
  assembler.Reset();
  EXPECT_EQ(FeedAndDrain(assembler, HeaderOnly(9)), (std::vector<std::string>{Record(9)}));
}

TEST(FrameAssembler, EmptyAndNullBlocksChangeNothing) {
  FrameAssembler assembler;
  assembler.Feed(nullptr, 10);
  assembler.Feed(Bytes(kAbc), 0);
  EXPECT_FALSE(assembler.HasFrames());
  EXPECT_EQ(FeedAndDrain(assembler, kAbc), (std::vector<std::string>{Record(4, "abc")}));
}

TEST(FrameAssembler, TakeUpToWalksTheQueue) {
  FrameAssembler assembler;
  const std::string block = kAbc + HeaderOnly(2);
  assembler.Feed(Bytes(block), static_cast<std::uint32_t>(block.size()));
  FrameQueue::Entry entries[3];
  ASSERT_EQ(assembler.TakeUpTo(entries, 1), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].body), entries[0].length),
            Record(4, "abc"));
  EXPECT_EQ(entries[0].type, 4);
  ASSERT_EQ(assembler.TakeUpTo(entries + 1, 2), 1u);
  EXPECT_EQ(entries[1].length, 1u);
  EXPECT_EQ(entries[1].type, 2);
  EXPECT_FALSE(assembler.HasFrames());
  assembler.RecycleAll(entries, 2);
  EXPECT_EQ(entries[0].record, nullptr);
}

// A well-formed stream (no type 3, no unframed bytes) of every kind of message.
std::string WellFormedStream(std::mt19937& rng, std::vector<std::string>& expected,
                             int messages = 60, std::size_t max_text = 300) {
  std::string stream;
  auto text = [&](std::size_t max) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max)(rng), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int m = 0; m < messages; ++m) {
    switch (rng() % 6) {
      case 0: {
        const std::uint8_t type = std::array<std::uint8_t, 7>{2, 7, 8, 9, 10, 200, 255}[rng() % 7];
        stream += HeaderOnly(type);
        expected.push_back(Record(type));
        break;
      }
      case 1:
        stream += HeaderOnly(0);
        break;
      case 2:
        stream += HeaderOnly(6);
        expected.push_back(FrameEndRecord());
        break;
      case 3: {
        const std::string t = text(max_text);
        stream += FileInfo(t, text(2) + "xx");
        expected.push_back(Record(1, t));
        break;
      }
      default: {
        const std::uint8_t type = rng() % 2 ? 4 : 5;
        const auto count = static_cast<std::uint8_t>(1 + rng() % 4);
        std::string joined;
        for (std::uint8_t i = 0; i < count; ++i) {
          const std::string piece = text(i == 0 ? 2 * max_text : max_text);
          joined += piece;
          stream += Fragment(type, count, i, piece);
        }
        expected.push_back(Record(type, joined));
      }
    }
  }
  return stream;
}

TEST(FrameAssembler, SameRecordsHoweverTheStreamIsCut) {
  std::mt19937 rng(20091213);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> expected;
    const std::string stream = WellFormedStream(rng, expected);
    {
      FrameAssembler whole;
      EXPECT_EQ(FeedAndDrain(whole, stream), expected) << "fed whole";
    }
    {
      FrameAssembler bytewise;
      std::vector<std::string> got;
      for (char c : stream) {
        auto records = FeedAndDrain(bytewise, std::string(1, c));
        got.insert(got.end(), records.begin(), records.end());
      }
      EXPECT_EQ(got, expected) << "fed one byte at a time";
    }
    // Random block sizes up to the transport's 4096.
    FrameAssembler random_cuts;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = 1 + rng() % 4096;
      auto records = FeedAndDrain(random_cuts, stream.substr(at, n));
      got.insert(got.end(), records.begin(), records.end());
      at += n;
    }
    EXPECT_EQ(got, expected) << "random cuts";
  }
  // Cut in two at every position, on a shorter stream.
  std::vector<std::string> expected;
  const std::string stream = WellFormedStream(rng, expected, 40, 40);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    FrameAssembler assembler;
    auto got = FeedAndDrain(assembler, stream.substr(0, cut));
    auto rest = FeedAndDrain(assembler, stream.substr(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, expected) << "cut at " << cut;
  }
}

// What the receive thread does: receives into the room the assembler reserves, of sizes that
// cut messages anywhere, then feeds what came. Each part of a receive that got bytes is listed.
struct Receive {
  std::size_t stream_at;  // where in the stream its bytes begin
  std::uint32_t length;
  const std::uint8_t* data;
};

// One receive as the receive thread makes it: room for `wanted` bytes from the assembler,
// filled in turn with the stream's bytes from `at` (as many as fit, or with `rng` a random
// number of them, which cuts messages anywhere), then fed. How many bytes it received; each part
// that got bytes is listed in `parts`, each chunk given in `chunks`.
// `planned` counts the receives the assembler planned (room outside its chunks); with `reset`,
// the assembler is reset between the receive and its feeding, as a host thread may do.
std::uint32_t ReceiveOnce(FrameAssembler& assembler, const std::string& stream, std::size_t at,
                          std::uint32_t wanted, std::mt19937* rng,
                          std::vector<Receive>* parts = nullptr,
                          std::set<const ReceiveChunk*>* chunks = nullptr, int* planned = nullptr,
                          bool reset = false) {
  ReceiveSpan spans[32];
  const std::size_t count = assembler.Reserve(wanted, spans, 32);
  if (planned != nullptr && count > 0 && spans[0].chunk == nullptr) ++*planned;
  EXPECT_GE(count, 1u);
  std::uint32_t room = 0;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_NE(spans[i].data, nullptr);
    EXPECT_GE(spans[i].size, 1u);
    if (chunks != nullptr) chunks->insert(spans[i].chunk);
    room += spans[i].size;
  }
  EXPECT_LE(room, wanted);
  std::size_t length = std::min<std::size_t>(stream.size() - at, room);
  if (rng != nullptr && room > 0) length = std::min<std::size_t>(length, 1 + (*rng)() % room);
  std::uint32_t done = 0;
  for (std::size_t i = 0; i < count && done < length; ++i) {
    const auto part =
        static_cast<std::uint32_t>(std::min<std::size_t>(length - done, spans[i].size));
    std::memcpy(spans[i].data, stream.data() + at + done, part);
    if (parts != nullptr) parts->push_back({at + done, part, spans[i].data});
    done += part;
  }
  if (reset) assembler.Reset();
  assembler.FeedReceived(spans, count, done);
  return done;
}

std::vector<Receive> ReceiveInChunks(FrameAssembler& assembler, const std::string& stream,
                                     std::mt19937& rng, std::vector<FrameHandle>& records) {
  std::vector<Receive> receives;
  for (std::size_t at = 0; at < stream.size();) {
    const auto wanted = static_cast<std::uint32_t>(1 + rng() % (256 << 10));
    const std::uint32_t length = ReceiveOnce(assembler, stream, at, wanted, &rng, &receives);
    if (length == 0) break;
    at += length;
    while (FrameHandle record = TakeOne(assembler)) records.push_back(std::move(record));
  }
  return receives;
}

// Received into chunks, the stream makes the same records as fed block by block, and a frame
// of one fragment that came whole in one part of a receive is the record's as it lies there:
// its record points to the byte before its data, now its type byte.
TEST(FrameAssembler, FramesReceivedWholeStayWhereTheyLie) {
  std::mt19937 rng(777);
  std::string stream;
  std::vector<std::string> expected;
  std::vector<std::size_t> frame_at;  // stream offsets of the 4 KiB frames
  for (int piece = 0; piece < 300; ++piece) {
    if (piece % 3 == 0) {
      stream += WellFormedStream(rng, expected, 3, 1000);
    } else {
      std::string data(4096, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      frame_at.push_back(stream.size());
      stream += Fragment(4, 1, 0, data);
      expected.push_back(Record(4, data));
    }
  }
  FrameAssembler assembler;
  std::vector<FrameHandle> records;
  const std::vector<Receive> receives = ReceiveInChunks(assembler, stream, rng, records);
  std::vector<std::string> got;
  for (const FrameHandle& record : records)
    got.emplace_back(record->Body().begin(), record->Body().end());
  ASSERT_EQ(got, expected);

  std::size_t in_place = 0;
  std::size_t r = 0;
  for (const std::size_t at : frame_at) {
    while (receives[r].stream_at + receives[r].length <= at) ++r;
    const Receive& receive = receives[r];
    // Cut by the receive or a chunk's end.
    if (at + 10 + 4096 > receive.stream_at + receive.length) continue;
    const std::uint8_t* lies_at = receive.data + (at - receive.stream_at) + 9;
    const bool found = std::any_of(records.begin(), records.end(), [&](const FrameHandle& record) {
      return record->Data() == lies_at && record->Length() == 4097;
    });
    EXPECT_TRUE(found) << "frame at " << at;
    in_place += found;
  }
  // Most frames come whole in a part of a receive (up to 64 KiB).
  EXPECT_GT(in_place, frame_at.size() / 2);
}

// A record that points into a chunk keeps it: however much is received after it, and after the
// assembler is gone, its bytes stay as they came. Records handed back let their chunks be
// reused, so the chunks stay few.
TEST(FrameAssembler, ARecordKeepsItsChunk) {
  std::mt19937 rng(99);
  std::string stream;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2000; ++i) {  // about 8 MiB
    std::string data(4096, static_cast<char>('a' + i % 26));
    data[0] = static_cast<char>(i);
    stream += Fragment(4, 1, 0, data);
    bodies.push_back(Record(4, data));
  }
  std::vector<std::pair<FrameHandle, std::string>> held;
  std::set<const ReceiveChunk*> chunks_seen;
  {
    FrameAssembler assembler;
    std::size_t index = 0;
    for (std::size_t at = 0; at < stream.size();) {
      const std::uint32_t length =
          ReceiveOnce(assembler, stream, at, 64 << 10, &rng, nullptr, &chunks_seen);
      ASSERT_GT(length, 0u);
      at += length;
      while (FrameHandle record = TakeOne(assembler)) {
        ASSERT_EQ(std::string(record->Body().begin(), record->Body().end()), bodies[index]);
        if (index % 500 == 0) {
          held.emplace_back(std::move(record), bodies[index]);
        } else {
          GiveBack(assembler, std::move(record));
        }
        ++index;
      }
    }
    EXPECT_EQ(index, bodies.size());
  }
  for (const auto& [record, body] : held) {
    EXPECT_EQ(std::string(record->Body().begin(), record->Body().end()), body);
  }
  // Reused: a handful of chunks for 8 MiB (128 chunks' worth), and one for each held record.
  EXPECT_LE(chunks_seen.size(), 4 + held.size());
}

// A receive stands for the 4096-byte blocks the transport used to hand over, cut from its start:
// whatever a stream holds (type-3 messages, which drop the rest of their block, junk, frames
// whole or cut, replies), receiving it into chunks makes the records that the same receives
// fed block by block make.
TEST(FrameAssembler, AReceiveReadsAsItsBlocksWould) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 12; ++trial) {
    std::string stream;
    for (int piece = 0; piece < 300; ++piece) {
      switch (rng() % 6) {
        case 0:
          stream += HeaderOnly(MSG_DROP_BLOCK);
          break;
        case 1:
          stream += std::string(1 + rng() % 5000, 'x');  // unframed
          break;
        case 2:
          stream += HeaderOnly(MSG_OPEN);
          break;
        case 3:
          stream += FragmentedMessage(1 + rng() % 70000, static_cast<char>('a' + piece % 26));
          break;
        default:
          stream += Fragment(4, 1, 0, std::string(256 + rng() % 4000, static_cast<char>(rng())));
      }
    }
    FrameAssembler assembler;
    FrameReader blocks;
    std::vector<std::string> got, expected;
    for (std::size_t at = 0; at < stream.size();) {
      const auto wanted = static_cast<std::uint32_t>(1 + rng() % (200 << 10));
      const std::uint32_t length = ReceiveOnce(assembler, stream, at, wanted, &rng);
      ASSERT_GT(length, 0u);
      while (FrameHandle record = TakeOne(assembler)) {
        got.emplace_back(record->Body().begin(), record->Body().end());
        GiveBack(assembler, std::move(record));
      }
      for (std::uint32_t off = 0; off < length; off += kReceiveBlockSize) {
        blocks.Feed(Bytes(stream) + at + off, std::min(kReceiveBlockSize, length - off));
        while (FrameHandle record = blocks.TakeRecord()) {
          expected.emplace_back(record->Body().begin(), record->Body().end());
        }
      }
      at += length;
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(got, expected) << "trial " << trial;
  }
}

// A frame of the server's usual layout: 64 KiB in fragments of 32767, 32767 and 2 bytes.
std::string LayoutFrame(std::mt19937& rng, std::vector<std::string>& expected,
                        const std::vector<std::uint16_t>& lengths = {32767, 32767, 2}) {
  std::string stream, joined;
  const auto count = static_cast<std::uint8_t>(lengths.size());
  for (std::uint8_t i = 0; i < count; ++i) {
    std::string data(lengths[i], '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    stream += Fragment(4, count, i, data);
    joined += data;
  }
  expected.push_back(Record(4, joined));
  return stream;
}

// A stream of frames in one layout is received straight into place, and whatever breaks the
// layout (a batch's end, another layout, a magic the reader takes but the plan does not
// expect, junk, a type-3 drop, a malformed or out-of-order fragment, a reset between a receive
// and its reading) leaves the same records as reading each receive block by block.
TEST(FrameAssembler, PlannedReceivesReadAsTheirBlocksWould) {
  std::mt19937 rng(4242);
  for (int trial = 0; trial < 6; ++trial) {
    std::string stream;
    std::vector<std::string> unused;
    for (int piece = 0; piece < 160; ++piece) {
      const auto kind = rng() % 20;
      if (kind < 12) {
        stream += LayoutFrame(rng, unused);
      } else if (kind == 12) {
        stream += HeaderOnly(MSG_FRAME_END);
      } else if (kind == 13) {
        stream += LayoutFrame(rng, unused, {32767, static_cast<std::uint16_t>(rng() % 5000)});
      } else if (kind == 14) {
        std::string frame = LayoutFrame(rng, unused);
        frame[1] = 'x';  // only the magic's first byte is read
        stream += frame;
      } else if (kind == 15) {
        stream += std::string(1 + rng() % 5000, 'x');
      } else if (kind == 16) {
        stream += HeaderOnly(MSG_DROP_BLOCK);
      } else if (kind == 17) {
        stream += FragmentHeader(4, 3, 1, 0x8000);  // a negative length
      } else if (kind == 18) {
        stream += Fragment(4, 3, 2, "out of order");
      } else {
        stream += Fragment(4, 1, 0, std::string(300 + rng() % 3000, 'w'));
      }
    }
    FrameAssembler assembler;
    FrameReader blocks;
    std::vector<std::string> got, expected;
    int planned = 0, receives = 0;
    for (std::size_t at = 0; at < stream.size();) {
      const auto wanted = static_cast<std::uint32_t>(1 + rng() % (256 << 10));
      const bool reset = rng() % 40 == 0;
      const std::uint32_t length =
          ReceiveOnce(assembler, stream, at, wanted, &rng, nullptr, nullptr, &planned, reset);
      ASSERT_GT(length, 0u);
      ++receives;
      while (FrameHandle record = TakeOne(assembler)) {
        got.emplace_back(record->Body().begin(), record->Body().end());
        GiveBack(assembler, std::move(record));
      }
      if (reset) blocks.Reset();
      for (std::uint32_t off = 0; off < length; off += kReceiveBlockSize) {
        blocks.Feed(Bytes(stream) + at + off, std::min(kReceiveBlockSize, length - off));
        while (FrameHandle record = blocks.TakeRecord()) {
          expected.emplace_back(record->Body().begin(), record->Body().end());
        }
      }
      at += length;
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(got.size(), expected.size()) << "trial " << trial;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], expected[i]) << "trial " << trial << ", record " << i;
    }
    // Most receives of such a stream are planned.
    EXPECT_GT(planned, receives / 2) << "trial " << trial;
  }
}

// A receive is planned only while frames are coming: after a batch's end the connection may
// stay quiet for long, and the receive that waits then goes into a chunk, holding no frame's
// memory.
TEST(FrameAssembler, OnlyAReceiveAmidFramesIsPlanned) {
  std::mt19937 rng(5);
  std::vector<std::string> expected;
  std::string frames = LayoutFrame(rng, expected);
  frames += LayoutFrame(rng, expected);
  for (const bool batch_end : {false, true}) {
    FrameAssembler assembler;
    const std::string stream = batch_end ? frames + HeaderOnly(MSG_FRAME_END) : frames;
    for (std::size_t at = 0; at < stream.size();) {
      at += ReceiveOnce(assembler, stream, at, 256 << 10, nullptr);
    }
    ReceiveSpan spans[32];
    const std::size_t count = assembler.Reserve(256 << 10, spans, 32);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(spans[0].chunk == nullptr, !batch_end) << "after a batch end: " << batch_end;
    assembler.FeedReceived(spans, count, 0);
    EXPECT_EQ(Drain(assembler).size(), batch_end ? 3u : 2u);
  }
}

// A peer that sends each frame between long runs of junk would have every record hold a chunk
// of its own. However many such records are held, the chunks stay bounded: once the kept ones
// are all pointed into, the frames are received into one scratch chunk and copied.
TEST(FrameAssembler, RecordsHoldNoMoreChunksThanAreKept) {
  std::string stream;
  std::vector<std::string> bodies;
  constexpr int kFrames = 3 * static_cast<int>(ReceiveChunks::kMostKept);
  for (int i = 0; i < kFrames; ++i) {
    std::string data(300, static_cast<char>('a' + i % 26));
    stream += Fragment(4, 1, 0, data);
    bodies.push_back(Record(4, data));
    stream += std::string(ReceiveChunks::kChunkSize, 'x');  // no magic in it
  }
  FrameAssembler assembler;
  std::vector<FrameHandle> held;  // the host never lets go of one
  std::set<const ReceiveChunk*> chunks_seen;
  for (std::size_t at = 0; at < stream.size();) {
    const std::uint32_t length =
        ReceiveOnce(assembler, stream, at, 64 << 10, nullptr, nullptr, &chunks_seen);
    ASSERT_GT(length, 0u);
    at += length;
    while (FrameHandle record = TakeOne(assembler)) held.push_back(std::move(record));
  }
  ASSERT_EQ(held.size(), bodies.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(std::string(held[i]->Body().begin(), held[i]->Body().end()), bodies[i]) << i;
  }
  EXPECT_LE(chunks_seen.size(), ReceiveChunks::kMostKept + 1);
}

// A delivery thread woken for a good part of the queue hands its records back all at once,
// between two receives: as many as a full queue holds of 4 KiB frames. They are all kept and
// refilled by the next messages, none made anew.
TEST(FrameAssembler, AQueueOfRecordsHandedBackAtOnceIsReusedWhole) {
  std::string batch;
  constexpr int kFrames = 900;  // about 3.6 MiB: close to the received queue's bound
  for (int i = 0; i < kFrames; ++i) batch += Fragment(4, 1, 0, std::string(4096, 'x'));
  FrameAssembler assembler;
  auto receive_and_take = [&](std::vector<FrameQueue::Entry>& entries) {
    for (std::size_t at = 0; at < batch.size();) {
      const std::uint32_t length = ReceiveOnce(assembler, batch, at, 64 << 10, nullptr);
      ASSERT_GT(length, 0u);
      at += length;
    }
    entries.resize(kFrames + 1);
    entries.resize(assembler.TakeUpTo(entries.data(), entries.size()));
  };
  std::vector<FrameQueue::Entry> first;
  receive_and_take(first);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kFrames));
  std::set<const FrameRecord*> before;
  for (const auto& entry : first) before.insert(entry.record.get());
  assembler.RecycleAll(first.data(), first.size());

  std::vector<FrameQueue::Entry> second;
  receive_and_take(second);
  ASSERT_EQ(second.size(), static_cast<std::size_t>(kFrames));
  std::size_t reused = 0;
  for (const auto& entry : second) {
    EXPECT_EQ(entry.length, 4097u);
    reused += before.count(entry.record.get());
  }
  EXPECT_EQ(reused, static_cast<std::size_t>(kFrames));
  assembler.RecycleAll(second.data(), second.size());
}

// The dispatch hands each record back once it has acted on it; later messages refill those
// records. Each record must still carry exactly its own message, also one kept past later
// messages (a holder other than the reassembler), and refilling must not make new records.
TEST(FrameAssembler, RecycledRecordsCarryEachMessageWhole) {
  std::mt19937 rng(4242);
  std::vector<std::string> expected;
  const std::string stream = WellFormedStream(rng, expected);
  FrameAssembler assembler;
  std::vector<std::string> got;
  std::vector<std::pair<FrameHandle, std::string>> kept;  // every fifth record, held to the end
  std::set<const FrameRecord*> distinct;
  std::size_t most_at_once = 0;  // records one block completed
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = 1 + rng() % 4096;
    const std::string block = stream.substr(at, n);
    at += n;
    assembler.Feed(Bytes(block), static_cast<std::uint32_t>(block.size()));
    std::size_t at_once = 0;
    while (FrameHandle record = TakeOne(assembler)) {
      most_at_once = std::max(most_at_once, ++at_once);
      distinct.insert(record.get());
      got.emplace_back(record->Body().begin(), record->Body().end());
      if (got.size() % 5 == 0) kept.emplace_back(record, got.back());
      GiveBack(assembler, std::move(record));
    }
  }
  EXPECT_EQ(got, expected);
  for (const auto& [record, body] : kept) {
    EXPECT_EQ(std::string(record->Body().begin(), record->Body().end()), body);
  }
  // New records only for the kept ones and for more at once than the spares.
  EXPECT_LE(distinct.size(), kept.size() + std::max(most_at_once, FrameAssembler::kSpareRecords));
}

// A stream of large frames, each followed by an end of batch, cut into the transport's
// 4096-byte blocks: a block holds the end of one message and the start of the next. With every
// record handed back, the frames' bytes live in two buffers only, reused from message to
// message (the end-of-batch records must not take one of them away).
TEST(FrameAssembler, JoinedFramesReuseTwoBuffers) {
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    const std::string data(32767, static_cast<char>('a' + i % 26));
    stream +=
        Fragment(4, 3, 0, data) + Fragment(4, 3, 1, data) + Fragment(4, 3, 2, "zz") + HeaderOnly(6);
  }
  FrameAssembler assembler;
  std::set<const std::uint8_t*> buffers;
  int frames = 0;
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    const std::string block = stream.substr(at, 4096);
    assembler.Feed(Bytes(block), static_cast<std::uint32_t>(block.size()));
    while (FrameHandle record = TakeOne(assembler)) {
      if (record->Length() > 1000) {
        ASSERT_EQ(record->Length(), 1u + 2 * 32767 + 2);
        EXPECT_EQ(record->Data()[1], static_cast<std::uint8_t>('a' + frames % 26));
        if (++frames > 2) buffers.insert(record->Data());  // after the first two
      }
      GiveBack(assembler, std::move(record));
    }
  }
  EXPECT_EQ(frames, 40);
  EXPECT_LE(buffers.size(), 2u);
}

TEST(FrameAssembler, ResetFromAnotherThreadWhileFeeding) {
  // A Reset may cut a message anywhere; whatever comes out is still a sound record of a type
  // the stream holds, and the two threads never race (ThreadSanitizer watches this one).
  std::mt19937 rng(7);
  std::vector<std::string> expected;
  const std::string stream = WellFormedStream(rng, expected);
  FrameAssembler assembler;
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done.load()) {
      assembler.Reset();
      std::this_thread::yield();
    }
  });
  const std::string types{"\x01\x02\x04\x05\x07\x08\x09\x0A\xC8\xFF", 10};
  for (int round = 0; round < 200; ++round) {
    assembler.Reset();  // each round starts at a message border
    for (std::size_t at = 0; at < stream.size(); at += 512) {
      for (const auto& record : FeedAndDrain(assembler, stream.substr(at, 512))) {
        ASSERT_GE(record.size(), 1u);
        ASSERT_LE(record.size(), FrameRecord::kCapacity);
        ASSERT_NE(types.find(record[0]), std::string::npos);
      }
    }
  }
  done = true;
  resetter.join();
}

}  // namespace
}  // namespace halvic
