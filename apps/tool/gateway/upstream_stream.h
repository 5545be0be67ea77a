// One library client for one HTTP request: the stream's information first, then its bytes from
// any offset, written out as the frames arrive. Nothing is queued here: a frame goes to the
// writer on the library's delivery thread, and the next batch is asked for only when the last
// one has ended, so a slow writer holds the upstream server back through TCP and what waits in
// memory is at most one batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "halvic.h"

namespace halvic::gateway {

// Takes bytes in order; false when they cannot be written (the HTTP client went away).
using Writer = std::function<bool(const char* data, std::size_t length)>;

struct StreamOutcome {
  enum class End {
    kComplete,  // every byte asked for was written (or the stream ended, with no count given)
    kWriteFailed,
    kUpstream,  // the server failed, broke off or went silent; `reason` says which
  };
  End end = End::kComplete;
  std::uint64_t bytes = 0;
  std::string reason;
};

class UpstreamStream {
 public:
  UpstreamStream(std::string uri, std::chrono::milliseconds stall_timeout);
  UpstreamStream(const UpstreamStream&) = delete;
  UpstreamStream& operator=(const UpstreamStream&) = delete;
  ~UpstreamStream();

  // Asks the server about the stream on a fresh client; the library's result code.
  int Query(std::string* detail);

  // Writes `count` bytes from byte `first` (all up to the end without a count). A start past 0
  // needs the frame size: the seek goes to the frame holding `first`, and the bytes before it
  // are dropped. Call once, after a successful Query.
  StreamOutcome Stream(std::uint64_t first, std::optional<std::uint64_t> count,
                       std::uint64_t frame_size, const Writer& writer);

 private:
  static void OnFrame(void* user, unsigned char* data, std::uint32_t length);
  void Deliver(const unsigned char* data, std::uint32_t length);
  bool Open(std::uint64_t frame, std::string* reason);
  void CloseClient();
  // Waits for the batch to end; false (with `reason`) when the stream cannot go on.
  bool AwaitBatch(std::string* reason);

  const std::string uri_;
  const std::chrono::milliseconds stall_timeout_;
  Halvic_Stub* stub_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  // All below under mutex_. The delivery thread writes only while `writer_` is set, and marks
  // `writing_` meanwhile, so detaching waits for a write in progress.
  const Writer* writer_ = nullptr;
  bool writing_ = false;
  bool write_failed_ = false;
  bool batch_done_ = false;
  std::uint64_t batch_frames_ = 0;
  std::uint64_t skip_ = 0;             // bytes still to drop before the first one asked for
  std::optional<std::uint64_t> left_;  // bytes still to write, when a count was given
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_move_;
};

}  // namespace halvic::gateway
