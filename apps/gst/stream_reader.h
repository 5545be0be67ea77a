// One open stream on a server, read as a sequence of buffers. It owns the library's client, asks
// for batches of frames itself and keeps at most a bounded number of bytes queued: when the
// reader falls behind it stops asking, so the server is held back by TCP instead of by memory.
//
// A new position is reached by opening the stream afresh at that frame: on a fresh connection no
// frame of an earlier batch and no late reply of an earlier seek can arrive, and the server
// answers the first batch only after the seek that precedes it.
//
// Open, Close and Next are called from one thread at a time (the element's streaming thread or
// its state changes); SetFlushing from any thread.
#pragma once

#include <gst/gst.h>
#include <halvic.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace halvic::gst {

class StreamReader {
 public:
  struct OpenResult {
    std::int32_t code = ERR_OK;  // the library's result code
    const char* step = "";       // the function that failed
  };
  enum class Status { kData, kEnd, kBroken, kSilent, kFlushing };

  explicit StreamReader(std::size_t max_queued_bytes) : max_queued_(max_queued_bytes) {}
  ~StreamReader() { Close(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Closes any open stream, then connects, opens `uri` and positions it at `frame`. The first
  // `skip` bytes that arrive are dropped. `detail` receives the stream's detail text. When
  // `reopening` (a seek), a server that is full is asked again for a while: the place may be the
  // one the closed connection held.
  OpenResult Open(const std::string& uri, std::uint32_t frame, std::uint64_t skip, bool reopening,
                  std::string* detail);
  void Close();

  // The stream's detail text from a client of its own, without opening the stream.
  static OpenResult Describe(const std::string& uri, std::string* detail);

  // The next buffer (owned by the caller), or why there is none: the stream ended, the
  // connection broke, nothing arrived for `silence` (zero: wait for ever), or flushing.
  Status Next(GstBuffer** buffer, std::chrono::milliseconds silence);

  // While set, Next returns kFlushing at once, also when it is already waiting.
  void SetFlushing(bool flushing);

 private:
  static void OnFrame(void* user, unsigned char* data, std::uint32_t length);
  bool Flushing();
  // Asks for batches while fewer than two are outstanding and the queue has room for them.
  void AskWhileRoom(std::unique_lock<std::mutex>& lock);
  // Bounded attempts: a seek reply that misses the library's 50 ms is asked again on a fresh
  // connection.
  OpenResult OpenOnce(const std::string& uri, std::uint32_t frame, std::string* detail,
                      bool* seek_timed_out);

  const std::size_t max_queued_;
  Halvic_Stub* client_ = nullptr;  // changed only by Open and Close

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<GstBuffer*> queue_;  // guarded by lock_, as is everything below
  std::size_t queued_bytes_ = 0;
  int outstanding_batches_ = 0;
  bool frames_in_batch_ = false;
  std::size_t batch_bytes_ = 0;       // of the batch arriving now
  std::size_t last_batch_bytes_ = 0;  // of the last whole batch
  bool ended_ = false;
  bool flushing_ = false;
  std::uint64_t skip_ = 0;
  std::chrono::steady_clock::time_point last_arrival_;  // or of the last request
};

}  // namespace halvic::gst
