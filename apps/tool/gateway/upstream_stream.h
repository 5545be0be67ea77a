// One stream of the upstream server, read as a file through the stream API: its information
// first, then its bytes in order from any offset. Blocking: used on the gateway's worker threads
// only. The stream API bounds what it reads ahead, so a reader that stops pulling holds the
// server back through TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "halvic_stream.h"

namespace halvic::gateway {

class UpstreamStream {
 public:
  // `stopping`, when set, ends the reads (the gateway is stopping).
  UpstreamStream(std::string uri, std::chrono::milliseconds timeout,
                 const std::atomic<bool>* stopping);
  UpstreamStream(const UpstreamStream&) = delete;
  UpstreamStream& operator=(const UpstreamStream&) = delete;
  ~UpstreamStream();

  // Opens the stream (a slow answer is asked again, each time on a fresh connection); the
  // result code, and the detail text on success.
  int Open(std::string* detail);
  // Where the first Read starts: byte `first` of the stream.
  void Start(std::uint64_t first) { first_ = first; }
  // Up to `size` bytes into `buffer`: ERR_OK with `*got` 0 only at the stream's end, else a
  // result code, with Reason() saying what went wrong.
  int Read(char* buffer, std::size_t size, std::size_t* got);
  std::string Reason() const { return reason_; }

 private:
  int Failed(const char* what, int code);

  const std::string uri_;
  const std::chrono::milliseconds timeout_;
  const std::atomic<bool>* const stopping_;
  Halvic_Stream* stream_ = nullptr;
  std::uint64_t first_ = 0;
  bool placed_ = false;
  std::string reason_;
};

}  // namespace halvic::gateway
