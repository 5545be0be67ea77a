/*
 * Gives a test a place to receive the library's notice and reads it back as a ReceivedNotice. On
 * Windows the target is a message-only window, and Next polls the thread's message queue for it.
 * Elsewhere it is a pipe: window() hands out the writing end, while Next and Drain consume the
 * non-blocking reading end. FillUp and CloseReader put that pipe into the two states in which a
 * write cannot succeed, full and without a reader. BrokenPipeWatch goes with the second, because
 * writing to a pipe without a reader raises SIGPIPE.
 */
#include "support/notice_target.h"

#include <atomic>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace halvic::test {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

#ifdef _WIN32

namespace {

constexpr char kClassName[] = "HalvicTestNoticeTarget";

// The static local runs the registration once per process, however many targets are made. A class
// that already exists counts as success, since a window can be created from it just the same.
bool RegisterOnce() {
  static const bool registered = [] {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = kClassName;
    return RegisterClassA(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

}  // namespace

struct NoticeTarget::Impl {
  HWND window = nullptr;
};

NoticeTarget::NoticeTarget() : impl_(std::make_unique<Impl>()) {
  if (!RegisterOnce()) return;
  // HWND_MESSAGE as the parent makes a window that is not shown and gets no broadcasts. On failure
  // the handle stays null, which is what ok() reports.
  impl_->window = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
}

NoticeTarget::~NoticeTarget() {
  if (impl_->window != nullptr) DestroyWindow(impl_->window);
}

bool NoticeTarget::ok() const {
  return impl_->window != nullptr;
}

HALVIC_WINDOW NoticeTarget::window() const {
  return impl_->window;
}

// Looks at the queue before it checks the time, so even a limit of 0 finds a message already
// posted. PM_REMOVE takes the message off the queue, so the following call gives the one after it.
std::optional<ReceivedNotice> NoticeTarget::Next(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    MSG message{};
    if (PeekMessageA(&message, impl_->window, 0, 0, PM_REMOVE) != 0) {
      ReceivedNotice notice;
      notice.message = message.message;
      notice.wparam = static_cast<std::uint64_t>(message.wParam);
      notice.lparam = static_cast<std::int64_t>(message.lParam);
      notice.whole = true;
      return notice;
    }
    Sleep(5);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool NoticeTarget::FillUp() {
  return false;
}

std::string NoticeTarget::Drain() {
  return {};
}

bool NoticeTarget::CloseReader() {
  return false;
}

// Empty, but it must be a complete type before the destructor below, because unique_ptr needs that
// to delete it.
struct BrokenPipeWatch::Saved {};

BrokenPipeWatch::BrokenPipeWatch() = default;
BrokenPipeWatch::~BrokenPipeWatch() = default;

int BrokenPipeWatch::Count() const {
  return 0;
}

#else

// -1 marks an end that is not open; the methods test for it before they use a descriptor.
struct NoticeTarget::Impl {
  int read_end = -1;
  int write_end = -1;
};

NoticeTarget::NoticeTarget() : impl_(std::make_unique<Impl>()) {
  int ends[2];
  if (pipe(ends) != 0) return;
  impl_->read_end = ends[0];
  impl_->write_end = ends[1];
  // The test's own reads never block; the library's writing end is left as a host would.
  fcntl(impl_->read_end, F_SETFL, fcntl(impl_->read_end, F_GETFL) | O_NONBLOCK);
}

NoticeTarget::~NoticeTarget() {
  if (impl_->read_end >= 0) close(impl_->read_end);
  if (impl_->write_end >= 0) close(impl_->write_end);
}

bool NoticeTarget::ok() const {
  return impl_->write_end >= 0;
}

HALVIC_WINDOW NoticeTarget::window() const {
  return impl_->write_end;
}

// Waits in poll, then takes at most one record from the pipe, so later records stay for later
// calls.
std::optional<ReceivedNotice> NoticeTarget::Next(std::chrono::milliseconds limit) {
  if (impl_->read_end < 0) return std::nullopt;
  pollfd entry{impl_->read_end, POLLIN, 0};
  const int wait_ms = static_cast<int>(limit.count());
  if (poll(&entry, 1, wait_ms) != 1 || (entry.revents & POLLIN) == 0) return std::nullopt;
  // Zeroed first: after a short read the fields that did not arrive are 0, and whole is false.
  HalvicNotice record{};
  const ssize_t got = read(impl_->read_end, &record, sizeof record);
  if (got <= 0) return std::nullopt;
  ReceivedNotice notice;
  notice.message = record.message;
  notice.reserved = record.reserved;
  notice.wparam = record.wparam;
  notice.lparam = record.lparam;
  notice.whole = got == static_cast<ssize_t>(sizeof record);
  return notice;
}

// Returns true only when the pipe refused a write for lack of room; another write error gives
// false. The writing end is made non-blocking meanwhile, as otherwise the write that finds the
// pipe full would hang the test.
bool NoticeTarget::FillUp() {
  if (impl_->write_end < 0) return false;
  const int flags = fcntl(impl_->write_end, F_GETFL);
  fcntl(impl_->write_end, F_SETFL, flags | O_NONBLOCK);
  char chunk[4096];
  std::memset(chunk, 'x', sizeof chunk);
  bool full = false;
  // The guard bounds the loop at 1 << 20 chunks of 4096 bytes, 4 GiB, so it ends even if the pipe
  // is never reported full.
  for (int guard = 0; guard < 1 << 20 && !full; ++guard) {
    if (write(impl_->write_end, chunk, sizeof chunk) < 0) {
      full = errno == EAGAIN || errno == EWOULDBLOCK;
      if (!full) break;
    }
  }
  // Single bytes until not one more fits.
  while (full && write(impl_->write_end, chunk, 1) == 1) {
  }
  // Back to a blocking descriptor: a library that wrote to it blindly would now block.
  fcntl(impl_->write_end, F_SETFL, flags);
  return full;
}

std::string NoticeTarget::Drain() {
  std::string held;
  if (impl_->read_end < 0) return held;
  char chunk[4096];
  ssize_t got;
  // Relies on the non-blocking reading end: with the writing end still open, an empty pipe makes
  // read return -1, where a blocking one would wait forever.
  while ((got = read(impl_->read_end, chunk, sizeof chunk)) > 0) {
    held.append(chunk, static_cast<std::size_t>(got));
  }
  return held;
}

bool NoticeTarget::CloseReader() {
  if (impl_->read_end < 0) return false;
  close(impl_->read_end);
  // Forgetting the descriptor keeps the destructor from closing it a second time, when the number
  // may belong to something else, and makes Next and Drain return empty.
  impl_->read_end = -1;
  return true;
}

namespace {
std::atomic<int> broken_pipe_signals{0};
// Runs as a signal handler, so it does no more than add to an atomic.
extern "C" void CountBrokenPipe(int) {
  broken_pipe_signals.fetch_add(1);
}
}  // namespace

struct BrokenPipeWatch::Saved {
  struct sigaction previous {};
};

BrokenPipeWatch::BrokenPipeWatch() : saved_(std::make_unique<Saved>()) {
  // The counter is shared by the whole process, so it is zeroed before the handler goes in;
  // deliveries counted for an earlier watch do not show up in this one.
  broken_pipe_signals.store(0);
  struct sigaction counting {};
  counting.sa_handler = CountBrokenPipe;
  sigemptyset(&counting.sa_mask);
  supported_ = sigaction(SIGPIPE, &counting, &saved_->previous) == 0;
}

BrokenPipeWatch::~BrokenPipeWatch() {
  // Restores only what the constructor replaced; without a successful sigaction there, previous
  // holds no real disposition.
  if (supported_) sigaction(SIGPIPE, &saved_->previous, nullptr);
}

int BrokenPipeWatch::Count() const {
  return broken_pipe_signals.load();
}

#endif

}  // namespace halvic::test
