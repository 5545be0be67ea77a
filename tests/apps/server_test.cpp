// The reference server through raw sockets: what it answers, byte for byte.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps_support.h"

namespace halvic::apps_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint8_t kInfo = 1, kOpen = 2, kFrames = 4, kSeek = 5, kEnd = 6, kNoFile = 7,
                       kFull = 9;

std::string Text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Opens `name` and reads every batch until the empty one that ends the stream.
Bytes FetchAll(RawClient& client, const std::string& open_text, std::uint32_t batch,
               std::uint32_t frame_size, std::size_t* frames_seen = nullptr) {
  client.Send(Request(kOpen, open_text));
  const auto ack = client.ReadMessage();
  EXPECT_TRUE(ack && ack->type == kOpen) << open_text;
  Bytes all;
  std::size_t frames = 0;
  // The round limit keeps a server that never sends the empty batch from hanging the test.
  for (int round = 0; round < 100000; ++round) {
    client.Send(Request(kFrames));
    const auto got = client.ReadBatch();
    // A missing batch means the stream can't be followed any further, so the loop stops and
    // returns what it has; the caller's comparison then fails as well.
    if (!got) {
      ADD_FAILURE() << "broken batch";
      break;
    }
    EXPECT_LE(got->size(), batch);
    for (const auto& frame : *got) {
      // This is an upper limit, not an exact size, because the last frame may be shorter.
      EXPECT_LE(frame.size(), frame_size);
      all.insert(all.end(), frame.begin(), frame.end());
    }
    frames += got->size();
    if (got->empty()) break;
  }
  if (frames_seen != nullptr) *frames_seen = frames;
  return all;
}

class ServerTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ServerTest, FileInformationAnswersOnlyForRegularFilesInsideTheDirectory) {
  TempDir outside;
  const Bytes ts = TsBytes(1000, 1);
  WriteFile(dir_.path() / "a.ts", ts);
  WriteFile(dir_.path() / "dir" / "b.bin", PatternBytes(100000, 2));
  WriteFile(dir_.path() / "empty.bin", {});
  // A name this long puts pressure on the 259-byte limit checked below, while the format and size
  // must still be found in the text.
  const std::string long_name(240, 'n');
  WriteFile(dir_.path() / long_name, PatternBytes(10, 3));
  WriteFile(outside.path() / "secret.bin", PatternBytes(50, 4));
  fs::create_symlink(dir_.path() / "a.ts", dir_.path() / "inside_link");
  fs::create_symlink(outside.path() / "secret.bin", dir_.path() / "outside_link");
  fs::create_directory_symlink(outside.path(), dir_.path() / "outside_dir");

  struct Case {
    std::string path;
    bool found;
    std::string format;
    std::uint64_t size;
  };
  // A path is refused for its form as well as its target: "dir/../a.ts" would end inside the
  // directory and still gets no file, as does the absolute path of a served file. Links are judged
  // by where they lead, so "inside_link" is answered and "outside_link" is not.
  const Case cases[] = {
      {"a.ts", true, "MPEG-TS", ts.size()},
      {"dir/b.bin", true, "unknown", 100000},
      {"./dir//b.bin", true, "unknown", 100000},
      {"empty.bin", true, "unknown", 0},
      {"inside_link", true, "MPEG-TS", ts.size()},
      {long_name, true, "unknown", 10},
      {"missing.ts", false, "", 0},
      {"", false, "", 0},
      {"dir", false, "", 0},
      {"../" + outside.path().filename().string() + "/secret.bin", false, "", 0},
      {"dir/../a.ts", false, "", 0},
      {(dir_.path() / "a.ts").string(), false, "", 0},
      {"outside_link", false, "", 0},
      {"outside_dir/secret.bin", false, "", 0},
      {std::string(253, 'x'), false, "", 0},
  };
  auto server = StartServer(TestOptions(dir_.path()));
  // One connection carries all the cases, so a refusal must also leave it usable for the next
  // request.
  RawClient client(server->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    client.Send(Request(kInfo, c.path));
    const auto reply = client.ReadMessage();
    ASSERT_TRUE(reply);
    if (!c.found) {
      EXPECT_EQ(reply->type, kNoFile);
      continue;
    }
    ASSERT_EQ(reply->type, kInfo);
    const std::string text = Text(reply->data);
    EXPECT_GE(text.size(), 10U);
    EXPECT_LE(text.size(), 259U);
    // The cast matters where char is signed: a byte of 0x80 or more would compare as negative and
    // fail.
    EXPECT_GE(static_cast<unsigned char>(text[0]), 2) << "would read as a no-file marker";
    EXPECT_NE(text.find("format=" + c.format + " "), std::string::npos) << text;
    // The spaces are part of the check. The leading one keeps "frame_size=" from matching, and the
    // trailing one keeps a size of 10 from matching 100000.
    EXPECT_NE(text.find(" size=" + std::to_string(c.size) + " "), std::string::npos) << text;
  }
}

std::size_t OpenDescriptors() {
  // Listing the directory opens a descriptor of its own, which is counted too. Both calls include
  // it, so it cancels out when two results are compared.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Another process keeps replacing a served file, by a link to a file outside the directory or by
// a FIFO, while clients ask for it: no reply ever carries the outside file, no thread blocks on
// the FIFO, and nothing is left open afterwards.
TEST_F(ServerTest, AFileSwappedWhileServedNeverLeadsOutsideNorBlocks) {
  TempDir outside;
  const Bytes inside = PatternBytes(5000, 40);
  const Bytes secret = PatternBytes(7777, 41);
  WriteFile(dir_.path() / "keep.bin", inside);
  WriteFile(dir_.path() / "swap.bin", inside);
  WriteFile(outside.path() / "secret.bin", secret);
  // Taken before the server and the client exist, so that the count at the end, when both are
  // gone, should be the same.
  const std::size_t descriptors = OpenDescriptors();
  auto options = TestOptions(dir_.path());
  // The 5000-byte file makes five frames, which fit in one batch of ten; the next batch is then
  // the empty one.
  options.frame_size = 1000;
  options.frames_per_batch = 10;
  auto server = StartServer(options);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path target = dir_.path() / "swap.bin";
    const fs::path scratch = dir_.path() / "scratch";
    for (int round = 0; !stop; ++round) {
      std::error_code ignored;
      // The create calls below fail if the name exists, so anything left by a failed rename has to
      // go first.
      fs::remove(scratch, ignored);
      switch (round % 3) {
        case 0:
          fs::create_symlink(outside.path() / "secret.bin", scratch, ignored);
          break;
        case 1:
          ::mkfifo(scratch.c_str(), 0600);
          break;
        default:
          // The hard link brings back a regular file with the same 5000 bytes, so any open that
          // succeeds has exactly one right content.
          fs::create_hard_link(dir_.path() / "keep.bin", scratch, ignored);
          break;
      }
      // A rename replaces the target in one step. The name "swap.bin" is therefore there at every
      // moment, and a request meets a file, a link or a FIFO but no gap between them.
      fs::rename(scratch, target, ignored);
    }
  });
  std::size_t served = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  // Held by pointer so that the connection can be closed before the descriptors are counted; the
  // reference below must not be used after that.
  auto client_owner = std::make_unique<RawClient>(server->Port());
  RawClient& client = *client_owner;
  while (std::chrono::steady_clock::now() < until) {
    client.Send(Request(kInfo, "swap.bin"));
    const auto info = client.ReadMessage();
    ASSERT_TRUE(info) << "the server stopped answering";
    if (info->type == kInfo) {
      // The outside file has 7777 bytes, so even its size leaking into the information text would
      // show here.
      EXPECT_NE(Text(info->data).find(" size=5000 "), std::string::npos) << Text(info->data);
    } else {
      EXPECT_EQ(info->type, kNoFile);
    }
    // The name may have been swapped since the information request, so its answer says nothing
    // about this one; either outcome is accepted and counted.
    client.Send(Request(kOpen, "swap.bin"));
    const auto ack = client.ReadMessage();
    ASSERT_TRUE(ack) << "the server stopped answering";
    if (ack->type != kOpen) {
      EXPECT_EQ(ack->type, kNoFile);
      ++refused;
      continue;
    }
    ++served;
    Bytes got;
    for (;;) {
      client.Send(Request(kFrames));
      const auto frames = client.ReadBatch();
      ASSERT_TRUE(frames);
      if (frames->empty()) break;
      for (const auto& frame : *frames) got.insert(got.end(), frame.begin(), frame.end());
    }
    // Compared inside EXPECT_TRUE so that a failure prints the length received and not thousands
    // of bytes.
    EXPECT_TRUE(got == inside) << got.size() << " bytes, not the file inside";
  }
  stop = true;
  swapper.join();
  std::printf("opens served %zu, refused %zu\n", served, refused);
  // Another client is answered at once too: no I/O thread is stuck.
  {
    RawClient other(server->Port());
    other.Send(Request(kInfo, "keep.bin"));
    const auto reply = other.ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kInfo);
  }
  // The client goes first, then the server, and the count comes last: a descriptor still held by
  // either would look like a leak.
  client_owner.reset();
  server.reset();
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(ServerTest, AFifoADeviceAndASocketAreRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a server that opened it that way would give no answer.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  // Making a device node usually needs privileges. When it fails, the name "null" is simply
  // missing, which also gets a no-file reply, so the loop below needs no special case.
  const bool device = ::mknod((dir_.path() / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (!device) std::printf("no device node could be made here: that case is left out\n");
  // A socket file: any bound Unix socket leaves one.
  const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_.path() / "socket").string();
  // The path must be strictly shorter than the field because the copy below includes the
  // terminating zero.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding alone creates the socket file; nothing has to listen on it.
  ASSERT_EQ(::bind(unix_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto server = StartServer(TestOptions(dir_.path()));
  RawClient client(server->Port(), 3000ms);
  for (const char* name : {"fifo", "null", "socket"}) {
    // Both requests are tried because each has to look at the file, and either could block on it.
    for (const std::uint8_t type : {kInfo, kOpen}) {
      SCOPED_TRACE(name);
      client.Send(Request(type, name));
      const auto reply = client.ReadMessage();
      ASSERT_TRUE(reply) << "no answer within the wait";
      EXPECT_EQ(reply->type, kNoFile);
    }
  }
  ::close(unix_socket);
}

TEST_F(ServerTest, InfoTextCountsFramesOfWholePacketsForMpegTs) {
  WriteFile(dir_.path() / "a.ts", TsBytes(1000, 5));          // 188000 bytes
  WriteFile(dir_.path() / "b.bin", PatternBytes(188000, 6));  // same size, no sync bytes
  auto options = TestOptions(dir_.path());
  options.frame_size = 10000;
  auto server = StartServer(options);
  RawClient client(server->Port());
  // For the .ts file 10000 / 188 gives 53 whole packets, or 9964 bytes, and 188000 / 9964 is about
  // 18.9. The other file uses the full 10000 bytes, which gives 18.8. Both counts round up to 19,
  // so the frame size is what tells them apart.
  const std::pair<std::string, std::string> expected[] = {
      {"a.ts", "frames=19 frame_size=9964"},  // 53 packets a frame
      {"b.bin", "frames=19 frame_size=10000"},
  };
  for (const auto& [path, facts] : expected) {
    client.Send(Request(kInfo, path));
    const auto reply = client.ReadMessage();
    ASSERT_TRUE(reply && reply->type == kInfo);
    EXPECT_NE(Text(reply->data).find(facts), std::string::npos) << Text(reply->data);
  }
}

TEST_F(ServerTest, FramesCarryTheWholeFileInOrderInBoundedFragments) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::uint32_t frame_size;
    std::uint32_t batch;
    std::uint32_t expected_frame;  // every frame but the last
  };
  // The sizes sit on edges. 65536 holds 348 whole packets, hence 65424. 100000 leaves a last frame
  // of 3 bytes, and 262143, the largest size accepted, leaves one of 5. The smallest size, 16,
  // fits its file exactly, and the empty file has no frames at all.
  const Case cases[] = {
      {"a.ts", TsBytes(5000, 7), 65536, 8, 65424},
      {"b.bin", PatternBytes(1000003, 8), 100000, 3, 100000},
      {"c.bin", PatternBytes(3 * 262143 + 5, 9), 262143, 2, 262143},
      {"d.bin", PatternBytes(16, 10), 16, 1, 16},
      {"e.bin", {}, 4096, 4, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_.path() / c.name, c.bytes);
    auto options = TestOptions(dir_.path());
    options.frame_size = c.frame_size;
    options.frames_per_batch = c.batch;
    // Frame and batch size are server options, so each case starts a server of its own.
    auto server = StartServer(options);
    RawClient client(server->Port());
    // Both forms an open request comes in: a plain path, and "/authority/path".
    for (const std::string& open :
         {c.name, "/127.0.0.1:" + std::to_string(server->Port()) + "/" + c.name}) {
      std::size_t frames = 0;
      // The expected frame size is passed as the limit, so a packet-aligned frame that came out
      // larger than 65424 would fail inside FetchAll.
      const Bytes got = FetchAll(client, open, c.batch, c.expected_frame, &frames);
      EXPECT_TRUE(got == c.bytes) << open << ": " << got.size() << " of " << c.bytes.size();
      // Division rounded up: 1000003 bytes at 100000 make 11 frames, and 0 bytes make (0 + 4095) /
      // 4096 = 0.
      EXPECT_EQ(frames, (c.bytes.size() + c.expected_frame - 1) / c.expected_frame);
    }
  }
}

TEST_F(ServerTest, MpegTsFramesHoldWholePackets) {
  const Bytes ts = TsBytes(3000, 11);
  WriteFile(dir_.path() / "a.ts", ts);
  auto options = TestOptions(dir_.path());
  options.frame_size = 50000;
  // A frame holds 265 packets, or 49820 bytes, so the 564000 bytes make 12 frames. That is well
  // under the batch limit, and a single batch shows the whole file.
  options.frames_per_batch = 100;
  auto server = StartServer(options);
  RawClient client(server->Port());
  client.Send(Request(kOpen, "a.ts"));
  ASSERT_EQ(client.ReadMessage()->type, kOpen);
  client.Send(Request(kFrames));
  const auto frames = client.ReadBatch();
  ASSERT_TRUE(frames);
  ASSERT_FALSE(frames->empty());
  for (const auto& frame : *frames) {
    ASSERT_EQ(frame.size() % 188, 0U);
    // 0x47 is the sync byte that starts every MPEG-TS packet; finding it at each multiple of 188
    // shows that no frame begins in the middle of a packet.
    for (std::size_t at = 0; at < frame.size(); at += 188) ASSERT_EQ(frame[at], 0x47);
  }
}

TEST_F(ServerTest, SeekLandsOnTheFrameAskedForAndIsClampedToTheFile) {
  const Bytes bytes = PatternBytes(10 * 4096 + 100, 12);  // 11 frames
  WriteFile(dir_.path() / "f.bin", bytes);
  auto options = TestOptions(dir_.path());
  options.frame_size = 4096;
  options.frames_per_batch = 2;
  auto server = StartServer(options);
  RawClient client(server->Port());
  client.Send(Request(kOpen, "f.bin"));
  ASSERT_EQ(client.ReadMessage()->type, kOpen);
  struct Case {
    std::uint32_t asked;
    std::uint32_t reached;
  };
  // Frames are numbered 0 to 10, and 11 is the position just after the last. A larger number, up
  // to the greatest 32-bit value, is brought down to 11. The final seek to 3 shows that a stream
  // standing at its end can be moved back.
  for (const Case c :
       {Case{7, 7}, Case{0, 0}, Case{10, 10}, Case{11, 11}, Case{4294967295U, 11}, Case{3, 3}}) {
    SCOPED_TRACE(c.asked);
    client.Send(SeekRequest(c.asked));
    const auto reply = client.ReadMessage();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, kSeek);
    EXPECT_EQ(reply->count, 1);
    EXPECT_EQ(reply->index, 0);
    EXPECT_EQ(Text(reply->data), std::to_string(c.reached));
    client.Send(Request(kFrames));
    const auto frames = client.ReadBatch();
    ASSERT_TRUE(frames);
    const std::size_t offset = std::size_t{c.reached} * 4096;
    // From frame 10 one frame is left, and from 11 none, which is the empty batch that also marks
    // the end of a stream.
    const std::size_t expected_frames = std::min<std::size_t>(2, 11 - c.reached);
    ASSERT_EQ(frames->size(), expected_frames);
    // At position 11 there is no front frame, and the offset of 45056 lies beyond the 41060 bytes
    // of the file, so neither may be touched.
    if (expected_frames > 0) {
      const Bytes& first = frames->front();
      ASSERT_TRUE(std::equal(first.begin(), first.end(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
  }
}

TEST_F(ServerTest, WithoutAnOpenFileFramesEndAtOnceAndSeekReachesZero) {
  auto server = StartServer(TestOptions(dir_.path()));
  RawClient client(server->Port());
  // Three requests run on the same connection to show that asking without an open file is answered
  // and doesn't end it.
  client.Send(Request(kFrames));
  const auto frames = client.ReadBatch();
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
  client.Send(SeekRequest(5));
  const auto reply = client.ReadMessage();
  ASSERT_TRUE(reply && reply->type == kSeek);
  EXPECT_EQ(Text(reply->data), "0");
  client.Send(Request(kOpen, "missing"));
  EXPECT_EQ(client.ReadMessage()->type, kNoFile);
}

TEST_F(ServerTest, RequestsCutAcrossReadsOrSharingOneAreEachAnswered) {
  WriteFile(dir_.path() / "sub" / "a.bin", PatternBytes(5000, 13));
  auto options = TestOptions(dir_.path());
  options.frame_size = 1000;
  options.frames_per_batch = 2;
  // The second half of a request below comes 50 ms after the first: well within the settling
  // time even when this thread is not scheduled for a while. A path with nothing after it is
  // answered only once it has settled, so the reads wait longer than that.
  options.settle = 2000ms;
  auto server = StartServer(options);
  RawClient client(server->Port(), 20000ms);

  // The magic cut in two.
  client.Send("Phy");
  // TCP may join two writes into one read; the pause makes it likely that the server sees the
  // halves apart.
  std::this_thread::sleep_for(50ms);
  client.Send("de\x01sub/a.bin");
  auto reply = client.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kInfo);

  // The path cut in two.
  client.Send(Request(kInfo, "sub/"));
  // "sub/" already has the form of a complete path. If the server took it as settled during this
  // pause, the directory would get a no-file reply.
  std::this_thread::sleep_for(50ms);
  client.Send("a.bin");
  reply = client.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kInfo);

  // Seek digits cut in two.
  client.Send(Request(kOpen, "sub/a.bin"));
  // The seek needs an open file: without one its reply would be 0 whatever the digits say. The
  // 5000 bytes make five frames, so 3 is within range.
  ASSERT_EQ(client.ReadMessage()->type, kOpen);
  client.Send(
      "Phyde\x05"
      "00000");
  std::this_thread::sleep_for(50ms);
  client.Send("00003");
  reply = client.ReadMessage();
  ASSERT_TRUE(reply && reply->type == kSeek);
  EXPECT_EQ(Text(reply->data), "3");

  // Four requests in one write, answered in order.
  client.Send(Request(kInfo, "sub/a.bin") + Request(kInfo, "nope") + SeekRequest(1) +
              Request(kFrames));
  // Replies carry no request number, so their order is the sole link to the requests. Each path
  // here is ended by the magic of the request behind it.
  reply = client.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kInfo);
  reply = client.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kNoFile);
  reply = client.ReadMessage();
  ASSERT_TRUE(reply && reply->type == kSeek);
  EXPECT_EQ(Text(reply->data), "1");
  const auto frames = client.ReadBatch();
  ASSERT_TRUE(frames);
  // After the seek to frame 1 four frames are left, and the batch limit of two cuts that down.
  EXPECT_EQ(frames->size(), 2U);
}

TEST_F(ServerTest, AnUnfinishedPathIsTakenAsItStandsOnceTheInputSettles) {
  WriteFile(dir_.path() / "a.bin", PatternBytes(100, 14));
  auto options = TestOptions(dir_.path());
  options.settle = 20ms;
  auto server = StartServer(options);
  // The quickest of up to three tries counts: a server that waits long waits every time, while
  // a thread on a loaded machine is not held up again and again.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int tries = 0; tries < 3 && quickest >= 1000ms; ++tries) {
    RawClient client(server->Port());
    const auto start = std::chrono::steady_clock::now();
    client.Send(Request(kInfo, "a.bin"));
    const auto reply = client.ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kInfo);
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(quickest, 1000ms);
}

// A request sent in one write, as the library sends each, is answered without any wait for
// more pieces. A wait would cost every one of them at least its settling time, 10 ms before; on
// a loaded machine some answers are late anyway, so a quarter of them in time is enough.
TEST_F(ServerTest, ARequestInOneWriteIsAnsweredWithoutWaitingForMore) {
  WriteFile(dir_.path() / "a.ts", TsBytes(100, 42));
  auto server = StartServer(TestOptions(dir_.path()));
  constexpr int kRounds = 21;
  int quick = 0;
  for (int round = 0; round < kRounds; ++round) {
    RawClient client(server->Port());
    // The clock starts once the connection stands, so the time to connect isn't counted.
    const auto start = std::chrono::steady_clock::now();
    client.Send(Request(round % 2 == 0 ? kInfo : kOpen, "a.ts"));
    const auto reply = client.ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, round % 2 == 0 ? kInfo : kOpen);
    // The limit lies below the 10 ms that a settling wait would cost, so an answer that had waited
    // can't count as quick.
    if (std::chrono::steady_clock::now() - start < 8ms) ++quick;
  }
  // Integer division: 21 / 4 asks for 5 quick answers.
  EXPECT_GE(quick, kRounds / 4);
}

// The server reads at most 4 KiB at a time, so a write of more is cut between reads: a path
// split that way, with nothing after it, is still read whole, from the bytes already waiting.
TEST_F(ServerTest, APathCutBetweenReadsOfOneWriteIsJoined) {
  WriteFile(dir_.path() / "sub" / "a.bin", PatternBytes(100, 43));
  auto server = StartServer(TestOptions(dir_.path()));
  RawClient client(server->Port());
  // The sums: 400 requests of 10 bytes make 4000, one of 6 + 81 makes 4087, and the last header of
  // 6 bytes puts its path at 4093. A read that ends at 4096 sees just "sub", which is a directory
  // and would get a no-file reply.
  std::string bytes;
  for (int i = 0; i < 400; ++i) bytes += Request(kInfo, "nope");  // 10 bytes each
  bytes += Request(kInfo, std::string(81, 'n'));                  // up to 4087
  bytes += Request(kInfo, "sub/a.bin");                           // "sub" ends at 4096
  // Guards the sums above: if the request format changed length, the path would no longer straddle
  // the boundary and the test would prove nothing.
  ASSERT_EQ(bytes.find("sub/a.bin"), 4093U);
  client.Send(bytes);
  // The 400 short requests and the 81-byte one name missing files; their replies must be taken off
  // before the one that matters.
  for (int i = 0; i < 401; ++i) {
    const auto reply = client.ReadMessage();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, kNoFile) << i;
  }
  const auto reply = client.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kInfo);
  EXPECT_NE(Text(reply->data).find("path=sub/a.bin"), std::string::npos) << Text(reply->data);
}

TEST_F(ServerTest, BadRequestsAreDroppedOrRefusedAndTheServerGoesOn) {
  WriteFile(dir_.path() / "a.bin", PatternBytes(100, 15));
  auto options = TestOptions(dir_.path());
  options.settle = 20ms;
  auto server = StartServer(options);
  const std::string garbage(100000, 'z');
  // Two entries need care when edited. The last gives its length, 11, because it begins with a
  // zero byte that would otherwise end the string at once. The seek entry is split so that its
  // digits don't become part of the hex escape.
  const std::string bad[] = {
      "garbage before any magic",
      Request(3, "xyz"),
      Request(200),
      std::string("Phyde\x01") + std::string(5000, 'p'),
      std::string("Phyde\x02") + std::string(70000, '\0'),
      "Phyde\x05"
      "12ab",
      garbage,
      std::string("\0\x01\x02PhydPhyd", 11),
  };
  for (const auto& request : bad) {
    RawClient client(server->Port());
    client.Send(request);
    // Whatever comes back is a no-file or a seek reply; afterwards a good request is served.
    client.Send(Request(kInfo, "a.bin"));
    // How many replies come first depends on the entry, since some bad input is dropped silently
    // and some is answered. The loop reads on to the information reply; the good request's magic
    // also ends any path the bad bytes left open.
    for (int i = 0; i < 5; ++i) {
      const auto reply = client.ReadMessage();
      ASSERT_TRUE(reply) << request.substr(0, 20);
      if (reply->type == kInfo) break;
      EXPECT_TRUE(reply->type == kNoFile || reply->type == kSeek) << int{reply->type};
    }
  }
  // A new connection shows that the server still accepts clients after all of the above, not just
  // that old connections survive.
  RawClient fresh(server->Port());
  fresh.Send(Request(kInfo, "a.bin"));
  EXPECT_EQ(fresh.ReadMessage()->type, kInfo);
}

TEST_F(ServerTest, ClientsPastTheLimitAreToldTheServerIsFull) {
  WriteFile(dir_.path() / "a.bin", PatternBytes(100, 16));
  auto options = TestOptions(dir_.path());
  options.max_clients = 2;
  auto server = StartServer(options);
  auto first = std::make_unique<RawClient>(server->Port());
  RawClient second(server->Port());
  // A connect can succeed before the server has accepted the socket. Waiting for a reply on both
  // makes sure the two slots are really taken before the third client arrives.
  for (RawClient* client : {first.get(), &second}) {
    client->Send(Request(kInfo, "a.bin"));
    EXPECT_EQ(client->ReadMessage()->type, kInfo);
  }
  {
    RawClient third(server->Port());
    third.Send(Request(kInfo, "a.bin"));
    const auto reply = third.ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kFull);
  }
  first.reset();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The server notices the closed connection in its own time, so the count is polled; connecting
  // straight away could still meet a full server.
  while (server->ClientCount() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  RawClient again(server->Port());
  again.Send(Request(kInfo, "a.bin"));
  EXPECT_EQ(again.ReadMessage()->type, kInfo);
}

TEST_F(ServerTest, AnIdleConnectionIsClosedAfterTheTimeout) {
  auto options = TestOptions(dir_.path());
  options.idle_timeout = 200ms;
  auto server = StartServer(options);
  RawClient client(server->Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.WaitForClose());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound is under the 200 ms timeout because the server's timer may start a little
  // before this clock, which is read after connecting.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 4000ms);
}

TEST_F(ServerTest, AClientThatDoesNotReadBlocksNoOther) {
  const Bytes big = PatternBytes(16 << 20, 17);
  WriteFile(dir_.path() / "big.bin", big);
  auto options = TestOptions(dir_.path());
  // With a single thread, a write that blocked on the stuck client would hold up the other one
  // completely.
  options.threads = 1;  // even on one thread
  options.frames_per_batch = 1000;
  // Short, so that the stuck client is cut off soon, yet long enough that the one fetching is
  // never idle that long while its thread waits to be scheduled.
  options.idle_timeout = 3000ms;
  auto server = StartServer(options);
  RawClient stuck(server->Port());
  stuck.Send(Request(kOpen, "big.bin"));
  ASSERT_EQ(stuck.ReadMessage()->type, kOpen);
  stuck.Send(Request(kFrames));  // and never reads the frames
  // Gives the server time to fill the socket buffers, so that its writes to this client are
  // stalled before the other one asks.
  std::this_thread::sleep_for(100ms);
  RawClient other(server->Port(), 10000ms);
  EXPECT_TRUE(FetchAll(other, "big.bin", 1000, 65536) == big);
  // The one whose writes never complete is cut off by the idle timeout like a silent one (and
  // the other one, silent now, too).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both client objects are still alive here, so the count can reach 0 through the server's own
  // closing and not because a client went away.
  while (server->ClientCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server->ClientCount(), 0U);
}

// Frames are sent from the file itself: one cut short while it is streamed ends the stream (or
// the connection) with what it still holds, and never takes the server down.
TEST_F(ServerTest, AFileCutShortWhileStreamedEndsItsStreamOnly) {
  const Bytes bytes = PatternBytes(8 << 20, 47);
  WriteFile(dir_.path() / "shrinks.bin", bytes);
  WriteFile(dir_.path() / "a.bin", PatternBytes(100, 48));
  auto options = TestOptions(dir_.path());
  options.frames_per_batch = 4;
  auto server = StartServer(options);
  {
    RawClient client(server->Port());
    client.Send(Request(kOpen, "shrinks.bin"));
    ASSERT_EQ(client.ReadMessage()->type, kOpen);
    client.Send(Request(kFrames));
    auto first = client.ReadBatch();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 4U);
    // The file is cut after the first batch has been received, so the server has the file open and
    // a position in it when the length changes.
    fs::resize_file(dir_.path() / "shrinks.bin", 300000);
    Bytes got;
    for (const auto& frame : *first) got.insert(got.end(), frame.begin(), frame.end());
    for (int round = 0; round < 1000; ++round) {
      client.Send(Request(kFrames));
      const auto frames = client.ReadBatch();
      // Either ending is accepted: a batch that breaks off because the connection closed, or the
      // empty batch of a stream that ended.
      if (!frames || frames->empty()) break;
      for (const auto& frame : *frames) got.insert(got.end(), frame.begin(), frame.end());
    }
    // Also protects the next check, which reads as many bytes from the original as were received.
    // Frames that arrived before the cut count too, and together they must lie within the first
    // 300000 bytes.
    ASSERT_LE(got.size(), 300000U);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin())) << "bytes not of the file";
  }
  RawClient other(server->Port());
  other.Send(Request(kInfo, "a.bin"));
  const auto reply = other.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kInfo);
}

TEST_F(ServerTest, StopClosesConnectionsMidBatchWithinBounds) {
  WriteFile(dir_.path() / "big.bin", PatternBytes(16 << 20, 18));
  auto options = TestOptions(dir_.path());
  options.frames_per_batch = 100000;
  auto server = StartServer(options);
  RawClient client(server->Port());
  client.Send(Request(kOpen, "big.bin"));
  ASSERT_EQ(client.ReadMessage()->type, kOpen);
  client.Send(Request(kFrames));
  // One message received proves that the batch has begun; the rest of the 16 MiB is left unread so
  // that the stop falls in the middle of it.
  ASSERT_TRUE(client.ReadMessage());
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
  EXPECT_TRUE(client.WaitForClose());
  // The port can still be asked for after the stop, but nothing may be listening there any more.
  EXPECT_THROW(RawClient(server->Port()), std::runtime_error);
}

TEST(ServerOptionsTest, OutOfRangeOptionsAreRefused) {
  // Starts from options with a usable root and changes one of them, so an exception can be traced
  // to that change. The server is built directly in the return value and needs no move.
  const auto make = [](auto change) {
    server::ServerOptions options;
    options.root = ".";
    change(options);
    return server::Server(options);
  };
  // 15 and 262144 are the nearest values outside the range; the streaming cases above use 16 and
  // 262143, its two ends.
  EXPECT_THROW(make([](auto& o) { o.frame_size = 15; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.frame_size = 262144; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.frames_per_batch = 0; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& o) { o.max_clients = 0; }), std::invalid_argument);
  TempDir dir;
  server::ServerOptions options = TestOptions(dir.path() / "missing");
  server::Server server(options);
  // The root is looked at when the server starts, so a missing directory must pass the constructor
  // and fail here.
  EXPECT_THROW(server.Start(), std::runtime_error);
}

}  // namespace
}  // namespace halvic::apps_test
