// A write's pieces, gathered as the kernel would send them: the protocol's bytes exactly, also
// when a send takes only part of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps_support.h"
#include "server/outgoing_write.h"

namespace halvic::apps_test {
namespace {

using server::OutgoingWrite;

// What the pending pieces send, in order.
Bytes Gather(OutgoingWrite& write) {
  // Only reads the pending pieces and never advances, so the tests can call it again after each
  // partial send.
  Bytes out;
  const iovec* pieces = write.Pending();
  for (std::size_t i = 0; i < write.PendingCount(); ++i) {
    const auto* at = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    out.insert(out.end(), at, at + pieces[i].iov_len);
  }
  return out;
}

// The same frames written out by hand: fragments of at most 32767 bytes, then the batch end.
Bytes Expected(const Bytes& data, const std::vector<std::size_t>& lengths) {
  Bytes out;
  std::size_t offset = 0;
  for (const std::size_t length : lengths) {
    // Rounds up: 32767 bytes make one fragment, 32768 make two and 65536 make three. An empty
    // frame would still get one fragment, with length 0.
    const std::size_t count = length == 0 ? 1 : (length + 32766) / 32767;
    for (std::size_t index = 0, done = 0; index < count; ++index) {
      // The last fragment takes what is left, so 65536 bytes split into 32767, 32767 and 2.
      const std::size_t n = std::min<std::size_t>(32767, length - done);
      const std::uint8_t header[10] = {'P',
                                       'h',
                                       'y',
                                       'd',
                                       'e',
                                       4,
                                       static_cast<std::uint8_t>(count),
                                       static_cast<std::uint8_t>(index),
                                       static_cast<std::uint8_t>(n & 0xFF),
                                       static_cast<std::uint8_t>(n >> 8)};
      out.insert(out.end(), header, header + 10);
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset + done),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + done + n));
      done += n;
    }
    offset += length;
  }
  // The batch end is the bare magic and type 6, with no count, index or length after it.
  const std::uint8_t end[6] = {'P', 'h', 'y', 'd', 'e', 6};
  out.insert(out.end(), end, end + 6);
  return out;
}

TEST(OutgoingWriteTest, FramesGoOutAsFragmentsBesideTheirHeaders) {
  // The lengths sit on the edges of the fragment size: one exactly full, one a single byte over,
  // and 262143, which needs eight full fragments and a ninth of 7 bytes. The six frames make 17
  // fragments in all.
  const std::vector<std::size_t> lengths = {16, 32767, 32768, 65536, 262143, 1};
  const Bytes data = PatternBytes(16 + 32767 + 32768 + 65536 + 262143 + 1, 60);
  OutgoingWrite write;
  std::size_t offset = 0;
  for (const std::size_t length : lengths) {
    ASSERT_TRUE(write.FitsFrame(length));
    write.AddFrame(data.data() + offset, length);
    offset += length;
  }
  write.AddFrameEnd();
  write.Seal();
  const Bytes expected = Expected(data, lengths);
  EXPECT_TRUE(Gather(write) == expected);

  // Sends that take odd amounts, across headers and data alike, leave exactly the rest.
  std::size_t sent = 0;
  // The first step stops inside the first header, the second finishes it, and the third ends
  // within the 16 data bytes that follow. The later ones run over several headers at once.
  // Together they take 198326 of the 393407 bytes, and the final Advance takes the rest.
  for (const std::size_t step : {1U, 9U, 10U, 32767U, 3U, 65536U, 100000U}) {
    write.Advance(step);
    sent += step;
    const Bytes rest(expected.begin() + static_cast<std::ptrdiff_t>(sent), expected.end());
    ASSERT_TRUE(Gather(write) == rest) << "after " << sent;
  }
  write.Advance(expected.size() - sent);
  EXPECT_TRUE(write.Done());
}

TEST(OutgoingWriteTest, AReplyGoesOutAsItStandsAndClearStartsAfresh) {
  OutgoingWrite write;
  // Six bytes, the magic and a type, which must come out without a fragment header or a batch end
  // added.
  const std::string text = "Phyde\x02";
  write.reply().assign(text.begin(), text.end());
  write.Seal();
  EXPECT_EQ(Gather(write), Bytes(text.begin(), text.end()));
  write.Advance(6);
  EXPECT_TRUE(write.Done());
  write.Clear();
  // Sealing with nothing added must leave the write done at once, with no trace of the earlier
  // reply.
  write.Seal();
  EXPECT_TRUE(write.Done());
  EXPECT_TRUE(Gather(write).empty());
}

TEST(OutgoingWriteTest, FramesAreAddedOnlyWhileOneSendTakesThemAll) {
  const Bytes data = PatternBytes(100, 61);
  OutgoingWrite write;
  std::size_t frames = 0;
  // FitsFrame has to keep a piece free for the batch end, because AddFrameEnd follows without
  // asking for room.
  while (write.FitsFrame(100)) {
    write.AddFrame(data.data(), 100);
    ++frames;
  }
  write.AddFrameEnd();
  write.Seal();
  EXPECT_LE(write.PendingCount(), OutgoingWrite::kMaxPieces);
  // A small frame takes two pieces, header and data, and the batch end takes one. With a limit of
  // 9, four frames would use eight pieces and the end the ninth.
  EXPECT_EQ(frames, (OutgoingWrite::kMaxPieces - 1) / 2);
}

}  // namespace
}  // namespace halvic::apps_test
