// A sender that cannot be the bottleneck: a child process that answers every request with bytes
// built before the first connection (file information, open acknowledgement, whole batches of
// frames, the end-of-batch text, seek replies), one vectored write per batch. It stands where
// a server would, so the benchmark measures the reader, not the sender; being another process,
// its CPU time never counts as the reader's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct StreamShape {
  std::uint32_t frame_size;  // payload bytes of each frame, sent in fragments of 32767 at most
  std::uint32_t batch;       // frames per next-frames request
};

class MemorySender {
 public:
  // Forks the sender with every shape it will serve built up front. Call while the process
  // has no other thread.
  explicit MemorySender(const std::vector<StreamShape>& shapes);
  MemorySender(const MemorySender&) = delete;
  MemorySender& operator=(const MemorySender&) = delete;
  ~MemorySender();

  std::uint16_t Port() const { return port_; }

  // The path that opens a stream of that shape with `frames` frames.
  static std::string Path(StreamShape shape, std::uint64_t frames);

 private:
  pid_t child_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace bench
