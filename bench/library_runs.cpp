/*
 * Times fetching, starting and seeking through the client library, and the same seeks over a plain
 * socket for comparison. A fetch starts with one request for frames; after that the callback keeps
 * the stream going by asking again at each end of batch, while the calling thread sleeps on a
 * condition variable until the callback reports the end. The callback must be set before the first
 * request, and it is cleared before the counter it points to goes out of scope. Failures surface
 * as exceptions, apart from a broken stream, which just ends the count early.
 */
#include "library_runs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bench_support.h"
#include "halvic.h"

namespace bench {
namespace {

constexpr char kFrameEnd[] = HALVIC_FRAME_END_TEXT;
constexpr std::size_t kCopyBuffer = 65536;

class Client {
 public:
  Client() : stub_(Halvic_Create()) {}
  // A copy would disconnect and destroy the same stub a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    Halvic_Disconnect(stub_);
    Halvic_Destroy(stub_);
  }
  Halvic_Stub* get() const { return stub_; }

  void Open(const std::string& uri, double* query_ms = nullptr, double* open_ms = nullptr) {
    HALVIC_StreamType type{};
    char text[HALVIC_DETAIL_MAX];
    const auto t0 = Clock::now();
    if (Halvic_QueryStreamInfo(stub_, uri.c_str(), &type, text) != ERR_OK) {
      throw std::runtime_error("cannot query " + uri);
    }
    const auto t1 = Clock::now();
    if (Halvic_ConnectByURI(stub_, uri.c_str(), 0, 0) != ERR_OK) {
      throw std::runtime_error("cannot open " + uri);
    }
    const auto t2 = Clock::now();
    if (query_ms) *query_ms = Seconds(t1 - t0) * 1e3;
    if (open_ms) *open_ms = Seconds(t2 - t1) * 1e3;
  }

 private:
  Halvic_Stub* stub_;
};

// Counts frame bytes; at each end of batch asks for the next one, until a batch is empty.
struct Counter {
  Halvic_Stub* stub = nullptr;
  std::uint64_t bytes = 0;
  // Frames since the last end-of-batch marker; a marker that arrives while this is zero means an
  // empty batch, which is how the end of the stream shows.
  std::uint64_t in_batch = 0;
  bool stop_at_first = false;
  unsigned char* copy_to = nullptr;  // a host buffer of kCopyBuffer bytes, or none
  std::size_t copy_at = 0;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;

  void Finish() {
    {
      // Setting the flag under the lock keeps the notification from falling between the waiter's
      // check of `done` and its going to sleep.
      std::lock_guard guard(lock);
      done = true;
    }
    changed.notify_all();
  }

  static void OnFrame(void* user, unsigned char* data, std::uint32_t length) {
    auto& self = *static_cast<Counter*>(user);
    if (data == nullptr) {
      self.Finish();  // broken: the caller sees the byte count fall short
      return;
    }
    // The length is compared first, so memcmp does not read beyond a frame shorter than the
    // marker.
    if (length == HALVIC_FRAME_END_LENGTH && std::memcmp(data, kFrameEnd, length) == 0) {
      if (self.stop_at_first) return;
      if (self.in_batch == 0) {
        self.Finish();
      } else {
        // Reset before asking, so that the frames this request brings are counted from zero.
        self.in_batch = 0;
        Halvic_AskForNextFrames(self.stub);
      }
      return;
    }
    if (self.copy_to != nullptr) {
      // As a host that keeps the bytes must: out of the delivery before it returns.
      for (std::uint32_t at = 0; at < length;) {
        // The buffer is used as a ring: with copy_at at 65000, a 1000-byte frame goes in as 536
        // bytes up to the end and 464 from the start.
        const std::size_t n = std::min<std::size_t>(length - at, kCopyBuffer - self.copy_at);
        std::memcpy(self.copy_to + self.copy_at, data + at, n);
        self.copy_at = (self.copy_at + n) % kCopyBuffer;
        at += static_cast<std::uint32_t>(n);
      }
    }
    self.bytes += length;
    ++self.in_batch;
    if (self.stop_at_first) self.Finish();
  }

  void WaitDone() {
    std::unique_lock guard(lock);
    // The predicate covers both a stray wake-up and a stream that ended before the wait began. The
    // 120 seconds bound the whole wait, not each batch.
    if (!changed.wait_for(guard, std::chrono::seconds(120), [this] { return done; })) {
      throw std::runtime_error("the library stream stalled");
    }
  }
};

}  // namespace

std::uint64_t LibraryFetch(const std::string& uri, bool copy_out) {
  Client client;
  Counter counter;
  counter.stub = client.get();
  std::vector<unsigned char> host_buffer(copy_out ? kCopyBuffer : 0);
  if (copy_out) counter.copy_to = host_buffer.data();
  Halvic_SetCallback(client.get(), &Counter::OnFrame, &counter);
  client.Open(uri);
  Halvic_AskForNextFrames(client.get());
  counter.WaitDone();
  Halvic_SetCallback(client.get(), nullptr, nullptr);
  return counter.bytes;
}

StartTimes LibraryStart(const std::string& uri) {
  Client client;
  Counter counter;
  counter.stub = client.get();
  counter.stop_at_first = true;
  Halvic_SetCallback(client.get(), &Counter::OnFrame, &counter);
  StartTimes times{};
  client.Open(uri, &times.query_ms, &times.open_ms);
  // The clock starts after the open, so this figure covers the request, the first frame's arrival
  // and the waking of this thread.
  const auto t0 = Clock::now();
  Halvic_AskForNextFrames(client.get());
  counter.WaitDone();
  times.first_frame_ms = Seconds(Clock::now() - t0) * 1e3;
  Halvic_SetCallback(client.get(), nullptr, nullptr);
  return times;
}

SeekRun LibrarySeeks(const std::string& uri, int count, int first, std::uint32_t (*target)(int)) {
  Client client;
  client.Open(uri);
  SeekRun run;
  run.us.reserve(static_cast<std::size_t>(count));
  const double cpu0 = ProcessCpuSeconds();
  for (int i = 0; i < count; ++i) {
    // Sampled just before seek number `first`, so it covers seeks 0 to first - 1: with `first` at
    // 10, the ten before it. If the loop ends without getting there, the total is used instead.
    if (i == first) run.first_cpu_s = ProcessCpuSeconds() - cpu0;
    const auto start = Clock::now();
    const std::int32_t reached = Halvic_SetPos(client.get(), target(i));
    run.us.push_back(Seconds(Clock::now() - start) * 1e6);
    if (reached != static_cast<std::int32_t>(target(i))) {
      throw std::runtime_error("SetPos gave " + std::to_string(reached));
    }
  }
  run.cpu_s = ProcessCpuSeconds() - cpu0;
  if (first >= count) run.first_cpu_s = run.cpu_s;
  return run;
}

SeekRun PlainSeeks(std::uint16_t port, const std::string& path, int count, int first,
                   std::uint32_t (*target)(int)) {
  Socket socket(port);
  socket.Send(Request(2, path));
  unsigned char ack[6];
  socket.ReadExactly(ack, sizeof ack);
  SeekRun run;
  run.us.reserve(static_cast<std::size_t>(count));
  unsigned char reply[64];
  const double cpu0 = ProcessCpuSeconds();
  for (int i = 0; i < count; ++i) {
    if (i == first) run.first_cpu_s = ProcessCpuSeconds() - cpu0;
    const std::string digits = std::to_string(target(i));
    const auto start = Clock::now();
    socket.Send(SeekRequest(target(i)));
    // The reply is a 10-byte header and the position in decimal, so target 12345 gives 15 bytes.
    // Reading exactly that many leaves the socket at the start of the next reply; ten digits, the
    // most a 32-bit target needs, still fit in the buffer.
    socket.ReadExactly(reply, 10 + digits.size());
    run.us.push_back(Seconds(Clock::now() - start) * 1e6);
    if (std::memcmp(reply + 10, digits.data(), digits.size()) != 0) {
      throw std::runtime_error("unexpected seek reply");
    }
  }
  run.cpu_s = ProcessCpuSeconds() - cpu0;
  if (first >= count) run.first_cpu_s = run.cpu_s;
  return run;
}

}  // namespace bench
