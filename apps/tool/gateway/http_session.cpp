#include "tool/gateway/http_session.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iomanip>
#include <optional>
#include <span>
#include <sstream>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "halvic.h"
#include "halvic_results.h"
#include "tool/gateway/cache_validators.h"
#include "tool/gateway/request_head.h"
#include "tool/gateway/request_path.h"
#include "tool/gateway/stream_answer.h"
#include "tool/gateway/stream_facts.h"
#include "tool/gateway/upstream_stream.h"

namespace halvic::gateway {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bytes kept of a request head: room past the head limit so the parser, not the buffer, is
// what refuses a long head.
constexpr std::size_t kBufferLimit = 2 * kHeadLimit;
constexpr std::size_t kFirstRead = 1024;
// A stream's body goes out this much per write: each piece costs a worker's wake-up and an I/O
// thread's, so pieces are large (smaller ones measured at a third of the rate).
constexpr std::size_t kBodyChunk = std::size_t{2} << 20;
// The library refuses longer paths without asking the server.
constexpr std::size_t kMaxUpstreamPath = 253;
// After an answer that ends the connection, what the client still sends is read and dropped
// for a while, so that closing with unread bytes does not reset the connection before the
// client has read the answer. Bounded in time and bytes; never kept, never parsed.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;
constexpr std::size_t kDrainRead = 4096;

int StatusForResult(int code) {
#define HALVIC_HTTP_STATUS(value, name, kind, http_status, english) \
  case value:                                                       \
    return http_status;
  switch (code) { HALVIC_RESULT_CODES(HALVIC_HTTP_STATUS) }
#undef HALVIC_HTTP_STATUS
  return 502;
}

std::string TextForResult(int code) {
  switch (code) {
    case ERR_INVALID_PARAM:
      return "no such file";
    case ERR_SERVER_FULL:
      return "the stream server is full";
    case ERR_TIMEOUT:
      return "the stream server did not answer in time";
    case ERR_INVALID_URI:
      return "the path cannot be asked of the stream server";
    default:
      return "the stream server cannot be reached (result " + std::to_string(code) + ")";
  }
}

std::string Now() {
  return HttpDate(std::time(nullptr));
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, GatewayContext& context)
      : stream_(std::move(socket)),
        context_(context),
        buffer_(kBufferLimit),
        deadline_timer_(stream_.get_executor()) {
    beast::error_code error;
    stream_.socket().set_option(tcp::no_delay(true), error);
    // The body's sends try the socket directly and wait for room when it is full.
    stream_.socket().non_blocking(true, error);
    const tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    if (!error) {
      std::ostringstream text;
      text << peer.address().to_string() << ":" << peer.port();
      peer_ = text.str();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // A library client is never destroyed on an I/O thread: that waits for its threads.
    ReleaseUpstream({});
    context_.connections.fetch_sub(1);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }

 private:
  void ResetRequest() {
    method_.clear();
    path_.clear();
    note_.clear();
    bytes_ = 0;
    status_ = 0;
    head_only_ = false;
    keep_alive_ = false;
    close_after_ = false;
    chunked_ = false;
    left_.reset();
  }

  void ReadRequest() {
    ResetRequest();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
    if (buffer_.size() > 0) return ReadHead();
    // An idle connection waits for its next request's first byte only so long.
    stream_.expires_after(context_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              if (error) return self->Close(false);
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    start_ = std::chrono::steady_clock::now();
    // The whole head within this time of its first byte, however slowly it trickles in.
    stream_.expires_after(context_.options.head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnHead(error); });
  }

  void OnHead(beast::error_code error) {
    if (error) {
      if (error.category() != http::make_error_code(http::error::header_limit).category() ||
          error == http::error::end_of_stream || error == http::error::partial_message) {
        return Close(false);
      }
      // The parser has taken the request line once the message holds its target.
      const HeadVerdict verdict = VerdictForParseError(error, !parser_->get().target().empty());
      method_ = "-";
      return AnswerText(verdict.status, verdict.text, true, false);
    }
    const auto& request = parser_->get();
    method_.assign(request.method_string().data(), request.method_string().size());
    keep_alive_ = request.keep_alive();
    head_only_ = request.method() == http::verb::head;
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const auto decoded = PercentDecoded(path);
    path_ = decoded ? *decoded : std::string(path);
    const HeadVerdict verdict = CheckHead(request);
    if (verdict.status != 0) {
      return AnswerText(verdict.status, verdict.text, verdict.close, verdict.allow);
    }
    if (path.empty() || path.front() != '/') {
      return AnswerText(400, "the request target must be a path", false, false);
    }
    if (!decoded) return AnswerText(400, "a malformed percent escape", false, false);
    const auto upstream_path = UpstreamPath(path_);
    // Refused before any route: such a path never goes upstream.
    if (!upstream_path) {
      return AnswerText(400, "paths with control characters or .. components are refused", false,
                        false);
    }
    if (site::SiteRoutes::Handles(path_)) return ServePage(std::string(query));
    ServeStream(*upstream_path);
  }

  template <class Message>
  void Common(Message& message, bool close) {
    message.set(http::field::date, Now());
    close_after_ = close_after_ || close || !keep_alive_;
    message.keep_alive(!close_after_);
  }

  void AnswerText(int status, std::string_view text, bool close, bool allow,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    text_.emplace(static_cast<http::status>(status), 11);
    Common(*text_, close);
    text_->set(http::field::content_type, "text/plain; charset=utf-8");
    text_->set(http::field::cache_control, "no-store");
    if (allow) text_->set(http::field::allow, "GET, HEAD");
    for (const auto& [name, value] : headers) text_->set(name, value);
    text_->body().assign(text);
    text_->body().push_back('\n');
    WriteText();
  }

  void WriteText() {
    status_ = text_->result_int();
    text_->prepare_payload();
    if (head_only_) text_->body().clear();  // the length stays the one a GET would get
    stream_.expires_after(context_.options.write_timeout);
    http::async_write(stream_, *text_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) self->note_ += " client gone";
                        self->Finish(!error);
                      });
  }

  void ServePage(std::string query) {
    stream_.expires_never();
    net::post(context_.pages, [self = shared_from_this(), query = std::move(query)] {
      site::SiteResponse page = self->context_.site.Handle(self->method_, self->path_, query);
      net::post(self->stream_.get_executor(),
                [self, page = std::move(page)]() mutable { self->AnswerPage(std::move(page)); });
    });
  }

  void AnswerPage(site::SiteResponse page) {
    text_.emplace(static_cast<http::status>(page.status), 11);
    Common(*text_, false);
    if (!page.content_type.empty()) text_->set(http::field::content_type, page.content_type);
    for (const auto& [name, value] : page.headers) text_->set(name, value);
    text_->body() = std::move(page.body);
    WriteText();
  }

  void ServeStream(const std::string& upstream_path) {
    if (upstream_path.empty())
      return AnswerText(404, "no such file: the path names none", false, false);
    if (upstream_path.size() > kMaxUpstreamPath) {
      return AnswerText(414, "the path is too long for the stream server", false, false);
    }
    slot_ = context_.slots.Take();
    if (!slot_) {
      return AnswerText(503, "the gateway is serving as many requests as it may", false, false,
                        {{"Retry-After", "1"}});
    }
    const auto& request = parser_->get();
    const auto copy = [&](http::field field, std::string& value) {
      const auto found = request.find(field);
      if (found == request.end()) return false;
      value.assign(found->value().data(), found->value().size());
      return true;
    };
    stream_request_ = StreamRequest{};
    stream_request_.has_range = copy(http::field::range, range_);
    stream_request_.has_if_range = copy(http::field::if_range, if_range_);
    stream_request_.has_if_none_match = copy(http::field::if_none_match, if_none_match_);
    stream_request_.range = range_;
    stream_request_.if_range = if_range_;
    stream_request_.if_none_match = if_none_match_;
    upstream_path_ = upstream_path;
    auto upstream = std::make_shared<UpstreamStream>(
        context_.base + "/" + upstream_path, context_.options.stall_timeout, &context_.stopping);
    stream_.expires_never();
    net::post(context_.streams,
              [self = shared_from_this(), upstream = std::move(upstream)]() mutable {
                std::string detail;
                const int code = upstream->Open(&detail);
                net::post(self->stream_.get_executor(), [self, upstream = std::move(upstream), code,
                                                         detail = std::move(detail)]() mutable {
                  self->OnOpened(std::move(upstream), code, detail);
                });
              });
  }

  void OnOpened(std::shared_ptr<UpstreamStream> upstream, int code, const std::string& detail) {
    upstream_ = std::move(upstream);
    if (code != ERR_OK) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (code == ERR_SERVER_FULL) headers.emplace_back("Retry-After", "2");
      return AnswerText(StatusForResult(code), TextForResult(code), false, false,
                        std::move(headers));
    }
    facts_ = ReadStreamFacts(detail, upstream_path_);
    const std::string etag = facts_.size ? StrongEtag(upstream_path_, facts_, detail) : "";
    const std::string modified = facts_.modified ? HttpDate(*facts_.modified) : "";
    StreamPlan plan = PlanStream(stream_request_, facts_, etag, modified, context_.options.max_age);
    note_ = std::move(plan.note);
    head_.emplace(static_cast<http::status>(plan.status), 11);
    Common(*head_, false);
    if (plan.status != 304) head_->set(http::field::content_type, facts_.content_type);
    for (const auto& [name, value] : plan.headers) head_->set(name, value);
    if (plan.status == 304) {
      // No length: it would be taken for the length of this empty answer.
    } else if (plan.count) {
      head_->content_length(*plan.count);
    } else {
      head_->chunked(true);
      chunked_ = true;
    }
    status_ = static_cast<unsigned>(plan.status);
    first_ = plan.first;
    left_ = plan.count;
    const bool body = !head_only_ && (plan.status == 200 || plan.status == 206) &&
                      (!plan.count || *plan.count > 0);
    serializer_.emplace(*head_);
    stream_.expires_after(context_.options.write_timeout);
    http::async_write_header(
        stream_, *serializer_,
        [self = shared_from_this(), body](beast::error_code error, std::size_t) {
          if (error) {
            self->note_ += " client gone";
            return self->Finish(false);
          }
          if (!body) return self->Finish(true);
          self->StartBody();
        });
  }

  // The body goes out through two buffers: while the socket takes one, a worker reads the next
  // piece upstream into the other (the I/O thread never waits for the upstream). A piece is read
  // only into a buffer the socket has taken, so a slow client holds the upstream back.
  void StartBody() {
    upstream_->Start(first_);
    unread_ = left_;
    for (auto& buffer : buffers_) {
      if (!buffer) buffer = std::make_unique<char[]>(kBodyChunk);
    }
    free_ = {buffers_[0].get(), buffers_[1].get()};
    ready_.clear();
    filling_ = writing_ = upstream_done_ = client_gone_ = false;
    upstream_code_ = ERR_OK;
    stream_.expires_never();
    Pump();
  }

  void Pump() {
    if (!writing_ && !ready_.empty()) WritePiece();
    const bool more = !upstream_done_ && (!unread_ || *unread_ > 0);
    if (!filling_ && more && !free_.empty()) FillPiece();
    if (!writing_ && !filling_ && ready_.empty() && !more) EndBody();
  }

  void FillPiece() {
    char* buffer = free_.back();
    free_.pop_back();
    filling_ = true;
    const std::size_t want =
        unread_ ? static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, *unread_))
                : kBodyChunk;
    net::post(context_.streams, [self = shared_from_this(), buffer, want] {
      UpstreamStream& upstream = *self->upstream_;
      std::size_t filled = 0;
      int code = ERR_OK;
      bool ended = false;
      while (filled < want) {
        std::size_t got = 0;
        code = upstream.Read(buffer + filled, want - filled, &got);
        if (code != ERR_OK) break;
        if (got == 0) {
          ended = true;
          break;
        }
        filled += got;
      }
      net::post(self->stream_.get_executor(), [self, buffer, filled, code, ended] {
        self->OnFilled(buffer, filled, code, ended);
      });
    });
  }

  void OnFilled(char* buffer, std::size_t filled, int code, bool ended) {
    filling_ = false;
    if (client_gone_) return Finish(false);
    if (unread_) *unread_ -= filled;
    if (filled > 0) {
      ready_.emplace_back(buffer, filled);
    } else {
      free_.push_back(buffer);
    }
    if (code != ERR_OK || ended) {
      upstream_done_ = true;
      upstream_code_ = code;
    }
    Pump();
  }

  // A piece goes to the socket in as few sends as the socket allows: each send takes what fits,
  // and the next waits until the socket has room again (a third of its buffer or more) instead
  // of looping on whatever little the client has taken meanwhile, which cost a system call, an
  // epoll round and a re-armed timer per few dozen KiB.
  void WritePiece() {
    const auto [buffer, size] = ready_.front();
    writing_ = true;
    std::size_t count = 0;
    if (chunked_) {
      const int head = std::snprintf(chunk_head_.data(), chunk_head_.size(), "%zx\r\n", size);
      out_[count++] = net::const_buffer(chunk_head_.data(), static_cast<std::size_t>(head));
    }
    out_[count++] = net::const_buffer(buffer, size);
    if (chunked_) out_[count++] = net::const_buffer("\r\n", 2);
    out_begin_ = 0;
    out_end_ = count;
    // The time between pieces is the upstream's, not the client's.
    deadline_ = std::chrono::steady_clock::now() + context_.options.write_timeout;
    SendSome(true);
  }

  // `first`: called from WritePiece, inside Pump. A piece the socket took at once then ends on a
  // later turn of the I/O loop, as an asynchronous write would, so that Pump is never re-entered.
  void SendSome(bool first) {
    beast::error_code error;
    TrySend(error);
    if (error || out_begin_ == out_end_) {
      if (!first) return OnWritten(error);
      net::post(stream_.get_executor(),
                [self = shared_from_this(), error] { self->OnWritten(error); });
      return;
    }
    waiting_room_ = true;
    if (!deadline_armed_) ArmDeadline();
    stream_.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](beast::error_code wait_error) {
                                  self->waiting_room_ = false;
                                  // The deadline's own send may have sent the rest.
                                  if (self->out_begin_ == self->out_end_)
                                    return self->OnWritten({});
                                  if (wait_error) return self->OnWritten(wait_error);
                                  self->SendSome(false);
                                });
  }

  // What the socket takes now of the rest of the piece, without waiting.
  std::size_t TrySend(beast::error_code& error) {
    const std::span<const net::const_buffer> out(out_.data() + out_begin_, out_end_ - out_begin_);
    std::size_t sent = stream_.socket().write_some(out, error);
    if (error == net::error::would_block || error == net::error::try_again) {
      error = {};
      sent = 0;
    }
    if (sent > 0) {
      Consume(sent);
      deadline_ = std::chrono::steady_clock::now() + context_.options.write_timeout;
    }
    return sent;
  }

  void Consume(std::size_t sent) {
    while (out_begin_ < out_end_ && sent >= out_[out_begin_].size()) {
      sent -= out_[out_begin_].size();
      ++out_begin_;
    }
    if (out_begin_ < out_end_) out_[out_begin_] += sent;
  }

  // A client that takes nothing for the write time-out is dropped; one that keeps taking, however
  // slowly, is served. The timer is set once and looks at the deadline when it fires (each send
  // only moves the deadline), so a steady stream costs no timer update per send.
  void ArmDeadline() {
    deadline_armed_ = true;
    const std::uint64_t generation = ++deadline_generation_;
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([self = shared_from_this(), generation](beast::error_code error) {
      if (error || generation != self->deadline_generation_) return;
      self->OnDeadline();
    });
  }

  void OnDeadline() {
    deadline_armed_ = false;
    if (!waiting_room_) return;  // armed again at the next wait for room
    if (std::chrono::steady_clock::now() < deadline_) return ArmDeadline();
    // The socket tells of room only once a third of its buffer is free, so a slow client may
    // well have taken some since the last send: a send finds out.
    beast::error_code error;
    if (TrySend(error) > 0 && !error && out_begin_ < out_end_) return ArmDeadline();
    // Taken nothing (or the rest of the piece): the wait for room ends now, as aborted.
    stream_.socket().cancel(error);
  }

  void DisarmDeadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    ++deadline_generation_;
    deadline_timer_.cancel();
  }

  void OnWritten(beast::error_code error) {
    writing_ = false;
    if (error) {
      note_ += " client gone";
      client_gone_ = true;
      // A worker may still be reading into the other buffer: the answer ends once it is back.
      if (filling_) return;
      return Finish(false);
    }
    const auto [buffer, size] = ready_.front();
    ready_.pop_front();
    free_.push_back(buffer);
    bytes_ += size;
    if (left_) *left_ -= size;
    Pump();
  }

  // Every piece read has been written: the body is whole, short, or (chunked) to be ended.
  void EndBody() {
    if (left_ && *left_ == 0) return Finish(true);
    if (upstream_code_ != ERR_OK) {
      note_ += " " + upstream_->Reason();
      // The body is short: only a closed connection tells the client so.
      close_after_ = true;
      return Finish(true);
    }
    if (left_) {
      note_ += " the stream ended " + std::to_string(*left_) + " bytes early";
      close_after_ = true;
      return Finish(true);
    }
    stream_.expires_after(context_.options.write_timeout);
    net::async_write(stream_, http::make_chunk_last(),
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) self->note_ += " client gone";
                       self->Finish(!error);
                     });
  }

  std::string LogLine() const {
    std::ostringstream line;
    line << peer_ << " " << Printable(method_) << " " << Printable(path_) << " " << status_ << " "
         << bytes_ << " bytes " << std::fixed << std::setprecision(3)
         << std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()
         << " s";
    if (!note_.empty()) {
      std::string_view note = note_;
      while (!note.empty() && note.front() == ' ') note.remove_prefix(1);
      line << " (" << note << ")";
    }
    return line.str();
  }

  // Ends the library client (on a worker) before the request's line is logged.
  void ReleaseUpstream(std::string line) {
    if (!upstream_ && !slot_) {
      if (!line.empty()) context_.Log(line);
      return;
    }
    net::post(context_.streams, [upstream = std::move(upstream_), slot = std::move(slot_),
                                 line = std::move(line), &context = context_]() mutable {
      upstream.reset();
      slot.reset();
      if (!line.empty()) context.Log(line);
    });
  }

  void Finish(bool written) {
    DisarmDeadline();
    ReleaseUpstream(LogLine());
    serializer_.reset();
    head_.reset();
    text_.reset();
    for (auto& buffer : buffers_) buffer.reset();
    if (!written) return Close(false);
    if (close_after_) return Close(true);
    ReadRequest();
  }

  void Close(bool linger) {
    beast::error_code ignored;
    if (!linger) {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
      return;
    }
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    Drain();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kDrainRead),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->drained_ += n;
                              if (error || self->drained_ >= kDrainLimit) {
                                self->stream_.close();
                                return;
                              }
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  GatewayContext& context_;
  beast::flat_buffer buffer_;
  std::string peer_ = "-";
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> text_;
  std::optional<http::response<http::empty_body>> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;

  // The request being answered.
  std::chrono::steady_clock::time_point start_{};
  std::string method_;
  std::string path_;
  std::string note_;
  std::uint64_t bytes_ = 0;
  unsigned status_ = 0;
  bool head_only_ = false;
  bool keep_alive_ = false;
  bool close_after_ = false;

  // A stream's answer.
  std::string upstream_path_;
  std::string range_;
  std::string if_range_;
  std::string if_none_match_;
  StreamRequest stream_request_;
  StreamFacts facts_;
  std::shared_ptr<void> slot_;
  std::shared_ptr<UpstreamStream> upstream_;
  std::uint64_t first_ = 0;
  std::optional<std::uint64_t> left_;    // bytes still to write, when the size is known
  std::optional<std::uint64_t> unread_;  // bytes still to read upstream
  bool chunked_ = false;
  // The body's two buffers: free, being filled on a worker, or filled and waiting for (or
  // being taken by) the socket, in order.
  std::array<std::unique_ptr<char[]>, 2> buffers_;
  std::vector<char*> free_;
  std::deque<std::pair<char*, std::size_t>> ready_;
  bool filling_ = false;
  bool writing_ = false;
  bool upstream_done_ = false;
  bool client_gone_ = false;
  int upstream_code_ = ERR_OK;
  // The piece being sent: its buffers (a chunk's size line and end around it when chunked), and
  // the first not yet wholly sent.
  std::array<net::const_buffer, 3> out_;
  std::size_t out_begin_ = 0;
  std::size_t out_end_ = 0;
  std::array<char, 24> chunk_head_{};
  // When the client must have taken some more of the piece by (moved by every send), and the
  // timer that drops it then.
  std::chrono::steady_clock::time_point deadline_{};
  bool waiting_room_ = false;
  bool deadline_armed_ = false;
  std::uint64_t deadline_generation_ = 0;
  net::steady_timer deadline_timer_;
  std::size_t drained_ = 0;
};

}  // namespace

void StartSession(tcp::socket socket, GatewayContext& context) {
  std::make_shared<Session>(std::move(socket), context)->Start();
}

}  // namespace halvic::gateway
