// One stream of the upstream server, read as a file: its information first, then its bytes in
// order from any offset. Blocking: used on the gateway's worker threads only. What waits in
// memory is bounded (a batch being read and one read ahead), so a reader that stops pulling
// holds the server back through TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "halvic.h"

namespace halvic::gateway {

class UpstreamStream {
 public:
  // `stopping`, when set, ends any wait at once (the gateway is stopping).
  UpstreamStream(std::string uri, std::chrono::milliseconds timeout,
                 const std::atomic<bool>* stopping);
  UpstreamStream(const UpstreamStream&) = delete;
  UpstreamStream& operator=(const UpstreamStream&) = delete;
  ~UpstreamStream();

  // Asks the server about the stream (a slow answer is asked again on a fresh client); the
  // library's result code, and the detail text on success.
  int Open(std::string* detail);
  // Where the first Read starts: byte `first` of the stream. Past 0 it needs the frame size.
  void Start(std::uint64_t first, std::uint64_t frame_size);
  // Up to `size` bytes into `buffer`: ERR_OK with `*got` 0 only at the stream's end, else a
  // result code, with Reason() saying what went wrong.
  int Read(char* buffer, std::size_t size, std::size_t* got);
  std::string Reason() const { return reason_; }

 private:
  static void OnFrame(void* user, unsigned char* data, std::uint32_t length);
  void Deliver(const unsigned char* data, std::uint32_t length);
  int Query(std::string* detail);
  int Connect();
  void CloseClient();
  void AskNext();
  // Waits for the batch being filled to end; a result code.
  int AwaitBatch(std::unique_lock<std::mutex>& lock);

  const std::string uri_;
  const std::chrono::milliseconds timeout_;
  const std::atomic<bool>* const stopping_;
  Halvic_Stub* stub_ = nullptr;
  bool connected_ = false;
  bool ended_ = false;
  std::uint64_t first_ = 0;
  std::uint64_t frame_size_ = 0;
  std::string reason_;

  // What the reader takes from; only the reading thread touches it.
  std::vector<char> ready_;
  std::size_t ready_at_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_: the batch the delivery thread fills while the reader takes the last one.
  std::vector<char> filling_;
  bool asked_ = false;
  bool batch_done_ = false;
  std::uint64_t batch_frames_ = 0;
  std::uint64_t skip_ = 0;  // bytes still to drop before the first one asked for
  std::chrono::steady_clock::time_point last_move_;
};

}  // namespace halvic::gateway
