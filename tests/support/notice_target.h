// Where a test client posts its broken-connection notice, and how the test reads it back: a
// pipe on POSIX (the library writes one HalvicNotice record to its writing end), a real
// message-only window on Windows (the library posts a window message to it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halvic.h"

namespace halvic::test {

struct ReceivedNotice {
  std::uint32_t message = 0;
  std::uint32_t reserved = 0;  // always 0 where the target is a window
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  // The notice came as one whole record (a window message always does).
  bool whole = false;
};

// Made, read and destroyed on one thread: a window's messages go to its creator's queue.
class NoticeTarget {
 public:
  NoticeTarget();
  ~NoticeTarget();
  NoticeTarget(const NoticeTarget&) = delete;
  NoticeTarget& operator=(const NoticeTarget&) = delete;

  bool ok() const;
  // The value to give Halvic_ConnectByURI.
  HALVIC_WINDOW window() const;

  // The next notice, waiting at most `limit`; nothing when none came.
  std::optional<ReceivedNotice> Next(std::chrono::milliseconds limit);

  // Descriptor targets only (false or empty elsewhere): fill the pipe with 'x' until not one
  // more byte fits; empty it, giving what it held; close its reading end.
  bool FillUp();
  std::string Drain();
  bool CloseReader();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Counts SIGPIPE deliveries while it lives instead of letting one end the process, and puts
// the previous disposition back afterwards. supported() is false where there is no SIGPIPE.
class BrokenPipeWatch {
 public:
  BrokenPipeWatch();
  ~BrokenPipeWatch();
  BrokenPipeWatch(const BrokenPipeWatch&) = delete;
  BrokenPipeWatch& operator=(const BrokenPipeWatch&) = delete;

  bool supported() const { return supported_; }
  int Count() const;

 private:
  bool supported_ = false;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace halvic::test
