// The reply a waiting command gets, and the auto-reset event that announces it, under one lock:
// the thread that takes the reply in stores it completely before the event is set, and a waiting
// command copies it out only after its wait succeeded, so neither ever sees half a reply. The
// command sleeps until then: a spinning thread costs more CPU than the wake-up it spares.
//
// Nothing on the wire ties a reply to its request, but one connection answers its requests in
// order. So the slot counts the requests that expect a reply and the replies that came: the
// n-th reply belongs to the n-th request. A reply to a request whose command has given up
// waiting is dropped instead of being taken as the answer to a later one, and a reply that no
// request asked for is dropped too. A reply that never comes leaves the count behind for good:
// InStep tells a command so before it asks, and the client then renews the connection.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "halvic.h"

namespace halvic {

class ReplySlot {
 public:
  // The text and its terminator: what Halvic_QueryStreamInfo hands the host whole.
  static constexpr std::size_t kSize = HALVIC_DETAIL_MAX;
  using Text = std::array<char, kSize>;
  // Which request a reply answers: its number on the connection, counted from 1.
  using Ticket = std::uint64_t;

  // A fresh connection: nothing asked, nothing answered. The text stays.
  void NewConnection() {
    std::lock_guard guard(lock_);
    asked_ = 0;
    answered_ = 0;
    awaited_ = 0;
    signalled_ = false;
  }

  // Counts a request about to be sent that expects a reply, and makes it the one awaited: the
  // event is cleared, and only this request's reply will set it. Call before sending, so that
  // no reply can come before it is counted.
  Ticket Ask() {
    std::lock_guard guard(lock_);
    awaited_ = ++asked_;
    signalled_ = false;
    return awaited_;
  }

  // The request of `ticket` was not sent after all: nothing will answer it.
  void Withdraw(Ticket ticket) {
    std::lock_guard guard(lock_);
    if (asked_ == ticket && answered_ < asked_) --asked_;
    if (awaited_ == ticket) awaited_ = 0;
  }

  // Waits up to `limit` until every request asked for has had its reply (those given up
  // included): whether the count is in step with the connection, so that the next reply is the
  // next request's.
  bool InStep(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return answered_ == asked_; });
  }

  // The next reply, with its message type and `size` bytes of text (cut to 259). Stored, and
  // the event set, only when it answers the request awaited: whether it did.
  bool Post(std::uint8_t type, const std::uint8_t* text, std::size_t size) {
    {
      std::lock_guard guard(lock_);
      if (!CountReply()) return Counted();
      type_ = type;
      size = std::min(size, kSize - 1);
      std::memcpy(text_.data(), text, size);
      text_[size] = '\0';
      signalled_ = true;
    }
    changed_.notify_all();
    return true;
  }

  // The next reply, a bare acknowledgement of that type: as Post, but the text stays as it was.
  bool Acknowledge(std::uint8_t type) {
    {
      std::lock_guard guard(lock_);
      if (!CountReply()) return Counted();
      type_ = type;
      signalled_ = true;
    }
    changed_.notify_all();
    return true;
  }

  // Wait's success without waiting: the reply to `ticket` when it has come (the event
  // consumed, the reply copied out as Wait does); false, with nothing changed, when not yet.
  bool TryTake(Ticket ticket, std::uint8_t* type, Text* text) {
    std::lock_guard guard(lock_);
    if (!signalled_ || awaited_ != ticket) return false;
    awaited_ = 0;
    signalled_ = false;
    if (type != nullptr) *type = type_;
    if (text != nullptr) *text = text_;
    return true;
  }

  // Waits up to `limit` for the reply to `ticket`; on success consumes the event and copies the
  // reply's type and text out (either may be null). On a time-out the request is given up: its
  // reply, should it still come, is dropped.
  bool Wait(Ticket ticket, std::chrono::milliseconds limit, std::uint8_t* type, Text* text) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock guard(lock_);
    const bool answered =
        changed_.wait_until(guard, deadline, [&] { return signalled_ && awaited_ == ticket; });
    if (awaited_ == ticket) awaited_ = 0;
    if (!answered) return false;
    signalled_ = false;
    if (type != nullptr) *type = type_;
    if (text != nullptr) *text = text_;
    return true;
  }

 private:
  // A reply that answers no waiting command may still put the count in step: one waiting in
  // InStep looks again.
  bool Counted() {
    changed_.notify_all();
    return false;
  }

  // Counts one reply; true when it answers the request awaited. Called under the lock.
  bool CountReply() {
    if (answered_ == asked_) return false;  // nobody asked for it
    ++answered_;
    return answered_ == awaited_;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Ticket asked_ = 0;
  Ticket answered_ = 0;
  Ticket awaited_ = 0;  // 0: no command waits
  bool signalled_ = false;
  std::uint8_t type_ = 0;
  Text text_{};
};

}  // namespace halvic
