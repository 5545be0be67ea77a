// A receiver for the transport's own tests: each receive goes into room of the receiver's and
// is taken in as one block; the delivery thread hands the blocks on in order to a callback of
// (data, length, user), and the report of a closed or failed connection goes to the same
// callback. So the tests watch the transport's side of the receive path: its threads, the
// order, the bound that holds the socket back, stops and destroys.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/net_client.h"

namespace halvic::test {

class BlockReceiver {
 public:
  using Callback = void (*)(const std::uint8_t* data, std::uint32_t length, void* user);
  // Blocks taken in and not yet handed on, at which the socket is no longer read.
  static constexpr std::size_t kBound = 4u << 20;
  // A receive never asks for more than the bound leaves, nor for less than this.
  static constexpr std::uint32_t kSmallestRoom = 4096;
  static constexpr std::uint32_t kSmallestReceive = 16u << 10;
  static constexpr std::uint32_t kLargestReceive = 256u << 10;
  // The system's receive buffer it asks for.
  static constexpr std::uint32_t kSystemReceiveBuffer = 512u << 10;

  BlockReceiver(Callback callback, void* user) : callback_(callback), user_(user) {}
  BlockReceiver(const BlockReceiver&) = delete;
  BlockReceiver& operator=(const BlockReceiver&) = delete;

  static SplitReceiver Functions() {
    return {&Reserve,
            &Take,
            &HasRoom,
            &Act,
            &Report,
            &Idle,
            kSmallestReceive,
            kLargestReceive,
            kSystemReceiveBuffer};
  }
  bool StartOn(NetClient& client, const char* host, std::int32_t port) {
    return client.Start(Functions(), this, host, port);
  }

  std::size_t QueuedBytes() const { return queued_.load(); }
  // Idle stages told in turn (1, 2, 1, 2, ...); one out of turn stops the count.
  int Idles() const { return idles_.load(); }
  std::size_t PeakBytes() const { return peak_.load(); }

  // From now on a received block that begins with `mark` is the answer to a command: taken at
  // once and counted, with the thread that took it, instead of being queued.
  void AnswerBlocksMarked(char mark) { answer_mark_.store(mark); }
  int Answers() const { return answers_.load(); }
  std::thread::id LastAnswerThread() {
    std::lock_guard guard(lock_);
    return answer_thread_;
  }

 private:
  static BlockReceiver& Of(void* user) { return *static_cast<BlockReceiver*>(user); }

  static void Reserve(std::uint32_t wanted, ReceiveRoom* room, void* user) {
    BlockReceiver& self = Of(user);
    const std::size_t queued = self.queued_.load();
    const std::size_t left = queued < kBound ? kBound - queued : 0;
    const auto size = static_cast<std::uint32_t>(
        std::min<std::size_t>(wanted, std::max<std::size_t>(left, kSmallestRoom)));
    self.room_.resize(size);
    room->parts[0] = {self.room_.data(), size};
    room->tokens[0] = nullptr;
    room->count = 1;
  }

  static bool Take(const ReceiveRoom&, std::uint32_t length, bool* prompt, bool* answered,
                   void* user) {
    BlockReceiver& self = Of(user);
    *answered = false;
    if (length == 0) return false;
    const char mark = self.answer_mark_.load();
    if (mark != '\0' && self.room_[0] == static_cast<std::uint8_t>(mark)) {
      {
        std::lock_guard guard(self.lock_);
        self.answer_thread_ = std::this_thread::get_id();
      }
      self.answers_.fetch_add(1);
      *answered = true;
      return false;
    }
    {
      std::lock_guard guard(self.lock_);
      self.blocks_.emplace_back(reinterpret_cast<const char*>(self.room_.data()), length);
      const std::size_t queued = self.queued_.fetch_add(length) + length;
      if (queued > self.peak_.load()) self.peak_.store(queued);
    }
    *prompt = true;
    return true;
  }

  static bool HasRoom(void* user) { return Of(user).queued_.load() < kBound; }

  static bool Act(void* user) {
    BlockReceiver& self = Of(user);
    std::string block;
    bool more = false;
    {
      std::lock_guard guard(self.lock_);
      if (self.blocks_.empty()) return false;
      block = std::move(self.blocks_.front());
      self.blocks_.pop_front();
      more = !self.blocks_.empty();
    }
    // A block in hand counts no longer against the bound.
    self.queued_.fetch_sub(block.size());
    const Callback callback = self.callback_;
    void* const owner = self.user_;
    // Nothing of the receiver is touched after the callback: it may end the test's use of it
    // (a destroy inside the callback, say). Blocks taken in meanwhile mark work of their own.
    callback(reinterpret_cast<const std::uint8_t*>(block.data()),
             static_cast<std::uint32_t>(block.size()), owner);
    return more;
  }

  static void Report(const std::uint8_t* data, std::uint32_t length, void* user) {
    BlockReceiver& self = Of(user);
    self.callback_(data, length, self.user_);
  }

  static void Idle(int stage, void* user) {
    BlockReceiver& self = Of(user);
    if (stage == self.idles_.load() % 2 + 1) self.idles_.fetch_add(1);
  }

  const Callback callback_;
  void* const user_;
  std::vector<std::uint8_t> room_;  // the receive thread's
  std::mutex lock_;
  std::deque<std::string> blocks_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<int> idles_{0};
  std::atomic<char> answer_mark_{'\0'};
  std::atomic<int> answers_{0};
  std::thread::id answer_thread_;  // guarded by lock_
};

}  // namespace halvic::test
