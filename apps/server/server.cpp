#include "server/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/asio.h"

#include "protocol/wire.h"
#include "server/file_mapping.h"
#include "server/listen_addresses.h"
#include "server/outgoing_write.h"
#include "server/path_guard.h"
#include "server/request_parser.h"

namespace halvic::server {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTsPacket = 188;
constexpr std::uint32_t kMinFrameSize = 16;  // never the 15-byte end-of-frames text
constexpr std::uint32_t kMaxFrameSize = kMaxMessageSize - 1;
// One write gathers frames up to about this much, straight from the file's mapped pages, so a
// batch goes out in few system calls and a connection holds no frame buffer of its own.
constexpr std::size_t kWriteChunk = 4 * 1024 * 1024;
// The first write of a batch is kept small: its pages are mapped and its frames sent before
// the client sees a byte, and a stream's start waits for that first frame.
constexpr std::size_t kFirstWriteChunk = 256 * 1024;
// Connections over the limit are told so and closed; a burst of them is bounded too.
constexpr std::size_t kMaxTurnedAway = 64;
constexpr std::chrono::milliseconds kTurnedAwayLinger{2000};
constexpr std::chrono::milliseconds kStopGrace{3000};
// Socket reads in a row for one connection before other connections get the thread.
constexpr int kReadsPerTurn = 16;

void AppendHeader(std::vector<std::uint8_t>& out, std::uint8_t type) {
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(type);
}

// One message of type MSG_FRAMES or MSG_SEEK, as fragments of at most 32767 data bytes.
// `fill` writes the next `n` data bytes at the given place and reports success.
template <typename Fill>
bool AppendFragmented(std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t length,
                      Fill fill) {
  const std::size_t max = static_cast<std::size_t>(kMaxFragmentLength);
  const std::size_t count = length == 0 ? 1 : (length + max - 1) / max;
  std::size_t done = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t n = std::min(max, length - done);
    const std::size_t at = out.size();
    out.resize(at + kFragmentHeaderSize + n);
    std::copy(kMagic.begin(), kMagic.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    out[at + kMagicSize] = type;
    out[at + kFragmentCountOffset] = static_cast<std::uint8_t>(count);
    out[at + kFragmentIndexOffset] = static_cast<std::uint8_t>(index);
    WriteLe16(out.data() + at + kFragmentLengthOffset, static_cast<std::uint16_t>(n));
    if (n > 0 && !fill(out.data() + at + kFragmentHeaderSize, n)) return false;
    done += n;
  }
  return true;
}

std::string Endpoint(const tcp::socket& socket) {
  ErrorCode ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return EndpointText(Unmapped(peer.address()), peer.port());
}

// A listening socket and its retry timer, on the accept strand.
struct Listener {
  template <typename Executor>
  explicit Listener(const Executor& executor) : acceptor(executor), retry(executor) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
};

// Where a listening socket cannot be made because the system has no such address or family
// (IPv6 turned off, say); any other failure, a port in use above all, stops the start.
bool Unavailable(const ErrorCode& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available;
}

}  // namespace

FileFacts DescribeFile(int fd, std::uint32_t frame_size) {
  FileFacts facts;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) facts.size = static_cast<std::uint64_t>(st.st_size);
  std::array<unsigned char, 5 * kTsPacket> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bool ts = got >= kTsPacket;
  for (std::size_t at = 0; ts && at < got; at += kTsPacket) ts = head[at] == 0x47;
  if (ts) {
    facts.format = "MPEG-TS";
  } else if (got >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
    facts.format = "MP4";
  } else if (got >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA) {
    facts.format = "MPEG-PS";
  } else {
    facts.format = "unknown";
  }
  // Whole packets per frame, so a player can start decoding at any frame.
  facts.frame_size = ts ? std::max(kTsPacket, frame_size / kTsPacket * kTsPacket) : frame_size;
  facts.frames = (facts.size + facts.frame_size - 1) / facts.frame_size;
  return facts;
}

std::string InfoText(const FileFacts& facts, const std::string& path) {
  std::string text = "format=" + facts.format + " size=" + std::to_string(facts.size) +
                     " frames=" + std::to_string(facts.frames) +
                     " frame_size=" + std::to_string(facts.frame_size) + " path=" + path;
  // The client keeps at most 259 bytes of a reply text.
  if (text.size() > 259) text.resize(259);
  return text;
}

class Session;

class Server::Impl {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)) {}

  void Start();
  void Stop();
  void Wait();
  std::uint16_t Port() const { return port_; }
  std::size_t ClientCount() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

  const ServerOptions& options() const { return options_; }
  const ServedRoot& root() const { return *root_; }
  void Log(const std::string& line);
  void Remove(std::uint64_t id);

 private:
  void Listen();
  void Accept(Listener& listener);
  void OnAccept(Listener& listener, const ErrorCode& ec, tcp::socket socket);

  ServerOptions options_;
  std::optional<ServedRoot> root_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand_;
  // One per address the bind text stands for, all on one port.
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::optional<asio::signal_set> signals_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Entry {
    std::weak_ptr<Session> session;
    bool served = false;
    asio::ip::address address;
  };
  std::map<std::uint64_t, Entry> sessions_;
  // Connections served per client address.
  std::map<asio::ip::address, std::size_t> per_address_;
  std::uint64_t next_id_ = 1;
  std::size_t served_ = 0;
  std::size_t turned_away_ = 0;
  bool started_ = false;
  bool stop_requested_ = false;
  bool stopped_ = false;

  std::mutex log_mutex_;
  std::mutex stop_mutex_;
};

// One connection. Everything it does runs on its own strand; it reads, serves one request at a
// time, and reads again only when its answer is written, so a client that does not read its
// answers holds the headers of one write and nothing more.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket, std::uint64_t id, bool served,
          std::string why_not)
      : server_(server),
        socket_(std::move(socket)),
        idle_timer_(socket_.get_executor()),
        settle_timer_(socket_.get_executor()),
        partial_timer_(socket_.get_executor()),
        id_(id),
        served_(served),
        peer_(Endpoint(socket_)),
        why_not_(std::move(why_not)) {}

  void Start() {
    server_.Log(peer_ + (served_ ? " connected" : " turned away: " + why_not_));
    last_activity_ = Clock::now();
    ArmIdle(IdleLimit());
    Process();
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // Safe from any thread.
  void CloseSoon(std::string reason) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), reason = std::move(reason)] { self->Close(reason); });
  }

 private:
  std::chrono::milliseconds IdleLimit() const {
    return served_ ? server_.options().idle_timeout
                   : std::min(server_.options().idle_timeout, kTurnedAwayLinger);
  }

  // Only what shows a client that works counts as activity: a complete request, or frames it
  // took off the connection. Stray bytes do not, so dripping them cannot hold a slot. A
  // connection turned away is never kept past its linger.
  void Touch() {
    if (served_) last_activity_ = Clock::now();
  }

  void ArmIdle(Clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->closed_) return;
      const auto deadline = self->last_activity_ + self->IdleLimit();
      const auto now = Clock::now();
      if (deadline <= now) {
        self->Close("idle timeout");
      } else {
        self->ArmIdle(deadline - now);
      }
    });
  }

  // Bytes that are not yet a complete request may stay only so long, however slowly they come.
  void NotePartial() {
    if (partial_since_) return;
    partial_since_ = Clock::now();
    if (!partial_armed_) ArmPartial(server_.options().partial_timeout);
  }

  void ArmPartial(Clock::duration after) {
    partial_armed_ = true;
    partial_timer_.expires_after(after);
    partial_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      self->partial_armed_ = false;
      if (ec || self->closed_ || !self->partial_since_) return;
      const auto deadline = *self->partial_since_ + self->server_.options().partial_timeout;
      const auto now = Clock::now();
      if (deadline <= now) {
        self->Close("partial request timeout");
      } else {
        self->ArmPartial(deadline - now);
      }
    });
  }

  enum class Got { kBytes, kNothing, kClosed };

  // Takes what is waiting on the socket now, without waiting.
  Got ReadNow() {
    for (;;) {
      const ssize_t n =
          ::recv(socket_.native_handle(), read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
      if (n > 0) {
        NotePartial();
        parser_.Append(read_buf_.data(), static_cast<std::size_t>(n));
        return Got::kBytes;
      }
      if (n == 0) {
        Close("closed by client");
        return Got::kClosed;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kNothing;
      Close(std::string("read: ") + std::strerror(errno));
      return Got::kClosed;
    }
  }

  void WaitReadable() {
    if (closed_ || reading_) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        self->Close("read: " + ec.message());
        return;
      }
      self->Process();
    });
  }

  // Serves the requests that have arrived, one at a time, reading what is waiting whenever it
  // needs more. Bytes are read here, never ahead by the I/O layer, so "nothing is waiting" is
  // known exactly when a request with no magic behind it must be cut.
  void Process() {
    int reads = 0;
    while (!closed_ && !writing_) {
      const auto step = parser_.Next(settle_expired_);
      if (step.kind == RequestParser::Kind::kNeedMore) {
        if (parser_.Buffered() > 0) NotePartial();
        const Got got = ReadNow();
        if (got == Got::kClosed) return;
        if (got == Got::kBytes) {
          // A client that floods gets its turn like the others: after this many reads the
          // thread goes on with other work and comes back here after it.
          if (++reads >= kReadsPerTurn) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Process(); });
            return;
          }
          continue;
        }
        if (!step.waiting_for_path) {
          settle_expired_ = false;
        } else if (!settle_armed_) {
          // Nothing more has arrived behind the text: a client that sends a request in one
          // write has sent all of it, so it is taken now, unless a settling time is asked for.
          if (server_.options().settle.count() <= 0) {
            settle_expired_ = true;
            continue;
          }
          ArmSettle();
        }
        WaitReadable();
        return;
      }
      settle_expired_ = false;
      if (settle_armed_) {
        settle_armed_ = false;
        settle_timer_.cancel();
      }
      if (step.kind == RequestParser::Kind::kRequest) {
        partial_since_.reset();
        Touch();
        Serve(step.request);
      }
    }
  }

  void ArmSettle() {
    settle_armed_ = true;
    settle_timer_.expires_after(server_.options().settle);
    settle_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->closed_ || !self->settle_armed_) return;
      self->settle_armed_ = false;
      self->settle_expired_ = true;
      self->Process();
    });
  }

  void Serve(const Request& request) {
    write_.Clear();
    if (!served_) {
      AppendHeader(write_.reply(), MSG_SERVER_FULL);
      Write();
      return;
    }
    if (request.too_long && request.type != MSG_FRAMES) {
      AppendHeader(write_.reply(), MSG_NO_FILE);
      Write();
      return;
    }
    switch (request.type) {
      case MSG_FILE_INFO:
        ServeInfo(request.text);
        break;
      case MSG_OPEN:
        ServeOpen(request.text);
        break;
      case MSG_FRAMES:
        batch_left_ = server_.options().frames_per_batch;
        in_batch_ = true;
        FillBatch(kFirstWriteChunk);
        break;
      case MSG_SEEK:
        ServeSeek(request.text);
        break;
      default:
        return;  // unknown types are dropped unanswered
    }
    Write();
  }

  void ServeInfo(const std::string& text) {
    const auto file = OpenInside(server_.root(), text);
    if (!file) {
      AppendHeader(write_.reply(), MSG_NO_FILE);
      return;
    }
    const std::string reply =
        InfoText(DescribeFile(file->get(), server_.options().frame_size), PrintablePath(text));
    auto& out = write_.reply();
    AppendHeader(out, MSG_FILE_INFO);
    out.push_back(0);
    out.push_back(0);
    const std::size_t at = out.size();
    out.resize(at + 2);
    WriteLe16(out.data() + at, static_cast<std::uint16_t>(reply.size()));
    out.insert(out.end(), reply.begin(), reply.end());
  }

  void ServeOpen(const std::string& text) {
    auto file = OpenInside(server_.root(), OpenPath(text));
    mapping_.Reset();
    file_.Reset();
    facts_.reset();
    if (!file) {
      AppendHeader(write_.reply(), MSG_NO_FILE);
      server_.Log(peer_ + " open refused: " + PrintablePath(text));
      return;
    }
    const FileFacts facts = DescribeFile(file->get(), server_.options().frame_size);
    FileMapping mapping(file->get(), static_cast<std::size_t>(facts.size));
    if (facts.size > 0 && mapping.data() == nullptr) {
      AppendHeader(write_.reply(), MSG_NO_FILE);
      server_.Log(peer_ + " open failed: cannot map " + PrintablePath(text));
      return;
    }
    file_ = std::move(*file);
    mapping_ = std::move(mapping);
    facts_ = facts;
    frame_ = 0;
    AppendHeader(write_.reply(), MSG_OPEN);
    server_.Log(peer_ + " opened " + PrintablePath(OpenPath(text)));
  }

  void ServeSeek(const std::string& text) {
    std::uint64_t position = 0;
    for (char c : text) {
      if (c < '0' || c > '9') break;
      position = position * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (facts_) {
      frame_ = std::min<std::uint64_t>(position, facts_->frames);
    }
    const std::string reply = std::to_string(facts_ ? frame_ : 0);
    AppendFragmented(write_.reply(), MSG_SEEK, reply.size(), [&](std::uint8_t* to, std::size_t n) {
      std::memcpy(to, reply.data(), n);
      return true;
    });
  }

  // Frames of the current batch, up to about `chunk` bytes, then the end of the batch.
  void FillBatch(std::size_t chunk = kWriteChunk) {
    write_.Clear();
    std::size_t bytes = 0;
    const std::uint64_t first_offset = facts_ ? frame_ * facts_->frame_size : 0;
    const std::uint64_t held = HeldBytes();
    while (batch_left_ > 0 && bytes < chunk && facts_ && frame_ < facts_->frames) {
      const std::uint64_t offset = frame_ * facts_->frame_size;
      const std::size_t length = static_cast<std::size_t>(
          std::min<std::uint64_t>(facts_->frame_size, facts_->size - offset));
      if (!write_.FitsFrame(length)) break;
      if (offset + length > held) {
        // The file was cut short under us: the stream ends with the last whole frame it holds.
        server_.Log(peer_ + " file shrank; the stream ends at frame " + std::to_string(frame_));
        facts_->frames = frame_;
        break;
      }
      write_.AddFrame(mapping_.data() + offset, length);
      bytes += length;
      ++frame_;
      --batch_left_;
    }
    if (bytes > 0) mapping_.Prefault(first_offset, bytes);
    if (batch_left_ == 0 || !facts_ || frame_ >= facts_->frames) {
      write_.AddFrameEnd();
      in_batch_ = false;
    }
    write_.Seal();
  }

  // What the open file holds now; a file that shrank since it was opened must not be sent
  // past its end.
  std::uint64_t HeldBytes() const {
    struct stat st {};
    if (!facts_ || ::fstat(file_.get(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  void Write() {
    if (closed_) return;
    if (write_.Done()) write_.Seal();  // a reply; a batch is sealed as it is filled
    if (write_.Done()) return;
    writing_ = true;
    Send(false);
  }

  // Sends what is left of the current write, and of the batch after it, as far as the socket
  // takes it, then waits for room. `resumed`: called when room came, not from Process, so it
  // goes on with the requests itself.
  void Send(bool resumed) {
    for (;;) {
      while (!write_.Done()) {
        msghdr message{};
        message.msg_iov = write_.Pending();
        message.msg_iovlen = std::min(write_.PendingCount(), OutgoingWrite::kMaxPieces);
        const ssize_t sent =
            ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            socket_.async_wait(tcp::socket::wait_write,
                               [self = shared_from_this()](const ErrorCode& ec) {
                                 if (self->closed_) return;
                                 if (ec) {
                                   self->Close("write: " + ec.message());
                                   return;
                                 }
                                 self->Send(true);
                               });
            return;
          }
          Close(std::string("write: ") + std::strerror(errno));
          return;
        }
        // Bytes the client has made room for: it is taking what it asked for.
        Touch();
        write_.Advance(static_cast<std::size_t>(sent));
      }
      if (!in_batch_) break;
      FillBatch();
    }
    writing_ = false;
    if (resumed) Process();
  }

  void Close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    idle_timer_.cancel();
    settle_timer_.cancel();
    partial_timer_.cancel();
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.Log(peer_ + " closed: " + reason);
    server_.Remove(id_);
  }

  Server::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer idle_timer_;
  asio::steady_timer settle_timer_;
  asio::steady_timer partial_timer_;
  const std::uint64_t id_;
  const bool served_;
  const std::string peer_;
  const std::string why_not_;
  Clock::time_point last_activity_;
  std::optional<Clock::time_point> partial_since_;
  bool partial_armed_ = false;

  std::array<std::uint8_t, 4096> read_buf_{};
  RequestParser parser_;
  OutgoingWrite write_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool settle_armed_ = false;
  bool settle_expired_ = false;

  FileDescriptor file_;
  FileMapping mapping_;
  std::optional<FileFacts> facts_;
  std::uint64_t frame_ = 0;
  std::uint32_t batch_left_ = 0;
  bool in_batch_ = false;
};

void Server::Impl::Start() {
  root_.emplace(options_.root);
  {
    std::lock_guard lock(mutex_);
    if (started_) throw std::logic_error("server already started");
    started_ = true;
  }
  accept_strand_.emplace(asio::make_strand(io_));
  try {
    Listen();
  } catch (...) {
    // Nothing runs yet: a server that could not listen has nothing to stop.
    std::lock_guard lock(mutex_);
    started_ = false;
    throw;
  }
  if (options_.stop_on_signals) {
    signals_.emplace(io_, SIGINT, SIGTERM);
    signals_->async_wait([this](const ErrorCode& error, int signal) {
      if (error) return;
      Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
      changed_.notify_all();
    });
  }
  work_.emplace(io_.get_executor());
  asio::post(*accept_strand_, [this] {
    for (auto& listener : listeners_) Accept(*listener);
  });
  const unsigned threads = options_.threads > 0
                               ? options_.threads
                               : std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  std::string where;
  for (const auto& listener : listeners_) {
    ErrorCode ignored;
    const auto local = listener->acceptor.local_endpoint(ignored);
    where += (where.empty() ? "" : " and ") + EndpointText(local.address(), port_);
  }
  Log("serving " + root_->path().string() + " on " + where);
}

// Listens on every address the bind text stands for, all on one port. With port 0 the first
// socket picks a free port and the others take the same; when one of those is taken on another
// address, the whole set is tried again on a fresh port.
void Server::Impl::Listen() {
  const std::vector<asio::ip::address> addresses = ListenAddresses(options_.bind);
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    listeners_.clear();
    std::uint16_t port = options_.port;
    ErrorCode failure;
    std::string failed_at;
    for (const auto& address : addresses) {
      auto listener = std::make_unique<Listener>(*accept_strand_);
      auto& acceptor = listener->acceptor;
      const tcp::endpoint endpoint(address, port);
      ErrorCode ec;
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      // Beside an IPv4 socket on the same port an IPv6 one must not claim IPv4 as well; alone,
      // it keeps the system's choice (on Linux `::` also takes IPv4 clients).
      if (!ec && address.is_v6() && addresses.size() > 1) {
        acceptor.set_option(asio::ip::v6_only(true), ec);
      }
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec && Unavailable(ec) && addresses.size() > 1) {
        Log("not listening on " + EndpointText(address, port) + ": " + ec.message());
        continue;
      }
      if (ec) {
        failure = ec;
        failed_at = EndpointText(address, port);
        break;
      }
      if (port == 0) port = acceptor.local_endpoint().port();
      listeners_.push_back(std::move(listener));
    }
    if (!failure && !listeners_.empty()) {
      port_ = port;
      return;
    }
    const bool retry = failure == asio::error::address_in_use && options_.port == 0 &&
                       !listeners_.empty() && attempt < kAttempts;
    listeners_.clear();
    if (retry) continue;
    if (!failure) failure = make_error_code(boost::system::errc::address_not_available);
    throw std::system_error(std::error_code(failure),
                            "cannot listen on " + (failed_at.empty() ? options_.bind : failed_at));
  }
}

void Server::Impl::Accept(Listener& listener) {
  listener.acceptor.async_accept(asio::make_strand(io_),
                                 [this, &listener](const ErrorCode& ec, tcp::socket socket) {
                                   OnAccept(listener, ec, std::move(socket));
                                 });
}

void Server::Impl::OnAccept(Listener& listener, const ErrorCode& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than spin.
    Log("accept: " + ec.message());
    listener.retry.expires_after(std::chrono::milliseconds(50));
    listener.retry.async_wait([this, &listener](const ErrorCode& error) {
      if (!error && listener.acceptor.is_open()) Accept(listener);
    });
    return;
  }
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Session> session;
  const auto peer = socket.remote_endpoint(ignored);
  const asio::ip::address address = Unmapped(peer.address());
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || stop_requested_) return;
    const bool room = served_ < options_.max_clients;
    const auto from_address = per_address_.find(address);
    const bool address_room =
        from_address == per_address_.end() || from_address->second < options_.max_per_address;
    const bool served = room && address_room;
    if (served || turned_away_ < kMaxTurnedAway) {
      const std::uint64_t id = next_id_++;
      session = std::make_shared<Session>(
          *this, std::move(socket), id, served,
          room ? "too many connections from this address" : "server full");
      sessions_.emplace(id, Entry{session, served, address});
      if (served) {
        ++served_;
        ++per_address_[address];
      } else {
        ++turned_away_;
      }
    }
  }
  if (session) {
    auto executor = session->Executor();
    asio::post(executor, [session] { session->Start(); });
  }
  Accept(listener);
}

void Server::Impl::Log(const std::string& line) {
  if (options_.log == nullptr) return;
  std::lock_guard lock(log_mutex_);
  *options_.log << "halvic serve: " << line << '\n' << std::flush;
}

void Server::Impl::Remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (it->second.served) {
    --served_;
    const auto from_address = per_address_.find(it->second.address);
    if (--from_address->second == 0) per_address_.erase(from_address);
  } else {
    --turned_away_;
  }
  sessions_.erase(it);
  changed_.notify_all();
}

void Server::Impl::Stop() {
  std::lock_guard stop_lock(stop_mutex_);
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    changed_.notify_all();
    for (auto& [id, entry] : sessions_) {
      if (auto session = entry.session.lock()) sessions.push_back(std::move(session));
    }
  }
  asio::post(*accept_strand_, [this] {
    ErrorCode ignored;
    for (auto& listener : listeners_) {
      listener->acceptor.close(ignored);
      listener->retry.cancel();
    }
    if (signals_) signals_->cancel(ignored);
  });
  for (auto& session : sessions) session->CloseSoon("server stopping");
  sessions.clear();
  work_.reset();
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kStopGrace, [this] { return sessions_.empty(); });
  }
  // Whatever still runs after the grace period is cut off; destroying its handlers closes it.
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  Log("stopped");
}

void Server::Impl::Wait() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stop_requested_ || stopped_; });
  }
  Stop();
}

Server::Server(ServerOptions options) {
  if (options.frame_size < kMinFrameSize || options.frame_size > kMaxFrameSize) {
    throw std::invalid_argument("frame size must be from " + std::to_string(kMinFrameSize) +
                                " to " + std::to_string(kMaxFrameSize) + " bytes");
  }
  if (options.frames_per_batch == 0) throw std::invalid_argument("frames per batch must be >= 1");
  if (options.max_clients == 0) throw std::invalid_argument("max clients must be >= 1");
  if (options.max_per_address == 0) {
    throw std::invalid_argument("max connections per address must be >= 1");
  }
  if (options.partial_timeout.count() <= 0) {
    throw std::invalid_argument("partial-request timeout must be > 0");
  }
  if (options.idle_timeout.count() <= 0) throw std::invalid_argument("idle timeout must be > 0");
  impl_ = std::make_unique<Impl>(std::move(options));
}

Server::~Server() {
  impl_->Stop();
}
void Server::Start() {
  impl_->Start();
}
std::uint16_t Server::Port() const {
  return impl_->Port();
}
void Server::Stop() {
  impl_->Stop();
}
void Server::Wait() {
  impl_->Wait();
}
std::size_t Server::ClientCount() const {
  return impl_->ClientCount();
}

}  // namespace halvic::server
