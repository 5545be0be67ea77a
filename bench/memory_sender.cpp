/*
 * Serves ready-made frames from memory in a forked child process, so that a reader can be measured
 * against a sender that does little work per batch. The child builds a batch for each requested
 * shape, listens on a loopback port chosen by the system and reports that port to the parent
 * through a pipe. It then runs one thread per connection; these share the batches, which no longer
 * change, and keep their own stream position. A path names the frame size, the batch size and the
 * number of frames, and a connection must open one before batches carry frames.
 */
#include "memory_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bench {
namespace {

constexpr std::uint32_t kFragment = 32767;
const std::string kMagic = "Phyde";

// One batch of frames as they go on the wire, without the end-of-batch message behind it.
struct Batch {
  StreamShape shape;
  std::size_t frame_bytes = 0;  // wire bytes of one frame, headers included
  std::vector<unsigned char> bytes;
};

Batch BuildBatch(StreamShape shape) {
  Batch batch{shape, 0, {}};
  // Rounds up: a 100000-byte frame takes four fragments, three of 32767 bytes and one of 1699, and
  // so 100040 bytes on the wire.
  const std::uint32_t fragments = (shape.frame_size + kFragment - 1) / kFragment;
  batch.frame_bytes = shape.frame_size + 10u * fragments;
  batch.bytes.reserve(batch.frame_bytes * shape.batch);
  std::uint8_t fill = 0;
  for (std::uint32_t f = 0; f < shape.batch; ++f) {
    std::uint32_t left = shape.frame_size;
    for (std::uint32_t i = 0; i < fragments; ++i) {
      const std::uint32_t n = std::min(left, kFragment);
      batch.bytes.insert(batch.bytes.end(), kMagic.begin(), kMagic.end());
      batch.bytes.push_back(4);
      // The count travels in one byte, so a frame may need at most 255 fragments, or 8355585
      // bytes.
      batch.bytes.push_back(static_cast<unsigned char>(fragments));
      batch.bytes.push_back(static_cast<unsigned char>(i));
      batch.bytes.push_back(static_cast<unsigned char>(n & 0xFF));
      batch.bytes.push_back(static_cast<unsigned char>(n >> 8));
      // The sum wraps at 256 and runs on across fragments and frames. Neighbouring payload bytes
      // differ by 37, while 'P' and 'h' differ by 24, so the magic cannot occur inside a payload.
      for (std::uint32_t k = 0; k < n; ++k) batch.bytes.push_back(fill += 37);
      left -= n;
    }
  }
  return batch;
}

bool WriteAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) return false;
    auto done = static_cast<std::size_t>(n);
    // Drops the parts that went out whole, then moves into the one cut short: if 102 bytes of
    // parts of 100 and 6 are written, the second is left with 4. The caller's array is altered on
    // the way.
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return true;
}

bool WriteText(int fd, const std::string& bytes) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(fd, &part, 1);
}

std::string Fragment(std::uint8_t type, const std::string& text) {
  std::string out = kMagic;
  out.push_back(static_cast<char>(type));
  out.push_back(1);
  out.push_back(0);
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.push_back(static_cast<char>(text.size() >> 8));
  return out + text;
}

// "m-FRAME-BATCH-FRAMES", possibly behind "/host:port/".
bool ParsePath(const std::string& text, StreamShape* shape, std::uint64_t* frames) {
  // Both "m-100000-4-50" and "/host:port/m-100000-4-50" mean 50 frames of 100000 bytes in batches
  // of 4. The outputs are set only when all three numbers are read.
  const std::size_t slash = text.rfind('/');
  const std::string path = slash == std::string::npos ? text : text.substr(slash + 1);
  unsigned long long f = 0, b = 0, n = 0;
  if (std::sscanf(path.c_str(), "m-%llu-%llu-%llu", &f, &b, &n) != 3) return false;
  *shape = {static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(b)};
  *frames = n;
  return true;
}

class Connection {
 public:
  Connection(int fd, const std::map<std::pair<std::uint32_t, std::uint32_t>, Batch>& batches)
      : fd_(fd), batches_(batches) {}

  void Run() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
      if (!Serve()) break;
    }
    ::close(fd_);
  }

 private:
  // Answers every whole request in `pending_`; false when the peer is gone.
  bool Serve() {
    for (;;) {
      const std::size_t start = pending_.find(kMagic);
      if (start == std::string::npos) {
        // The last four bytes may be the start of a magic whose fifth letter is yet to arrive.
        pending_.erase(0, pending_.size() > 4 ? pending_.size() - 4 : 0);
        return true;
      }
      pending_.erase(0, start);
      if (pending_.size() < 6) return true;
      const auto type = static_cast<std::uint8_t>(pending_[5]);
      std::size_t end = pending_.find(kMagic, 6);
      // Text requests carry no length, so the text runs to the next magic or else to the end of
      // what has been received; a path is expected to arrive in one piece.
      if (end == std::string::npos) end = pending_.size();
      if (type == 5) {
        // A seek has a fixed size of 16 bytes, so it can wait here for the rest.
        if (pending_.size() < 16) return true;
        end = 16;
      }
      const std::string text = pending_.substr(6, end - 6);
      pending_.erase(0, end);
      if (!Answer(type, text)) return false;
    }
  }

  bool Answer(std::uint8_t type, const std::string& text) {
    switch (type) {
      case 1: {
        StreamShape shape{};
        std::uint64_t frames = 0;
        if (!ParsePath(text, &shape, &frames)) return WriteText(fd_, kMagic + '\x07');
        return WriteText(
            fd_, Fragment(1, "format=unknown size=" + std::to_string(frames * shape.frame_size) +
                                 " frames=" + std::to_string(frames) +
                                 " frame_size=" + std::to_string(shape.frame_size)));
      }
      case 2: {
        StreamShape shape{};
        // A well-formed path is still refused if its shape was not among those built at the start.
        // With `batch_` null, later batch requests get only the end message.
        if (!ParsePath(text, &shape, &frames_) ||
            !batches_.count({shape.frame_size, shape.batch})) {
          batch_ = nullptr;
          return WriteText(fd_, kMagic + '\x07');
        }
        batch_ = &batches_.at({shape.frame_size, shape.batch});
        sent_ = 0;
        return WriteText(fd_, kMagic + '\x02');
      }
      case 4: {
        std::uint64_t count = 0;
        // Fifty frames in batches of 4 go out as twelve full batches, one of 2, then empty ones,
        // which tell the reader that the stream is over. While a batch is set `sent_` does not
        // exceed `frames_`, so the subtraction cannot wrap.
        if (batch_ != nullptr)
          count = std::min<std::uint64_t>(batch_->shape.batch, frames_ - sent_);
        sent_ += count;
        iovec parts[2] = {{const_cast<unsigned char*>(batch_ ? batch_->bytes.data() : nullptr),
                           batch_ ? batch_->frame_bytes * count : 0},
                          {const_cast<char*>(end_.data()), end_.size()}};
        return count > 0 ? WriteAll(fd_, parts, 2) : WriteAll(fd_, parts + 1, 1);
      }
      case 5: {
        std::uint64_t position = std::strtoull(text.c_str(), nullptr, 10);
        // A seek past the end lands on the end: 500 in a 50-frame stream is answered with 50, and
        // the next batch is empty.
        position = std::min(position, frames_);
        sent_ = position;
        return WriteText(fd_, Fragment(5, std::to_string(position)));
      }
      default:
        return true;
    }
  }

  const int fd_;
  const std::map<std::pair<std::uint32_t, std::uint32_t>, Batch>& batches_;
  const std::string end_ = kMagic + '\x06';
  std::string pending_;
  const Batch* batch_ = nullptr;
  std::uint64_t frames_ = 0;
  std::uint64_t sent_ = 0;
};

[[noreturn]] void RunChild(const std::vector<StreamShape>& shapes, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A reader that hangs up in the middle of a batch ends that connection only.
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::pair<std::uint32_t, std::uint32_t>, Batch> batches;
  // Everything is built before the port is reported, so the parent does not get to connect while
  // this work is going on.
  for (const StreamShape& shape : shapes) {
    batches.emplace(std::make_pair(shape.frame_size, shape.batch), BuildBatch(shape));
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at zero, so bind picks a free one and getsockname reads it back.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::_Exit(1);
  }
  const std::uint16_t port = ntohs(address.sin_port);
  if (::write(report, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(report);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread may keep a reference to the map because this function does not return; Run closes
    // the descriptor.
    std::thread([fd, &batches] { Connection(fd, batches).Run(); }).detach();
  }
}

}  // namespace

MemorySender::MemorySender(const std::vector<StreamShape>& shapes) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    ::close(pipe_fds[0]);
    RunChild(shapes, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  // With the parent's write end closed, a child that exits early makes this read return zero
  // instead of blocking.
  const bool got = ::read(pipe_fds[0], &port_, sizeof port_) == sizeof port_;
  ::close(pipe_fds[0]);
  if (!got) throw std::runtime_error("the memory sender did not start");
}

MemorySender::~MemorySender() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

std::string MemorySender::Path(StreamShape shape, std::uint64_t frames) {
  return "m-" + std::to_string(shape.frame_size) + "-" + std::to_string(shape.batch) + "-" +
         std::to_string(frames);
}

}  // namespace bench
