// What the NetClient tests share: a recorder of callback calls, a loopback server, and a
// private log file so that failing starts do not write beside the test program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "block_receiver.h"
#include "support/loopback_server.h"
#include "support/process_probe.h"
#include "transport/net_client.h"

namespace halvic::test {

// Records the blocks and reports its receiver hands it (by default through Callback; a
// recorder of a kind of its own gives its own callback and itself as the user data).
struct Recorder {
  Recorder() : receiver(&Recorder::Callback, this) {}
  Recorder(BlockReceiver::Callback callback, void* user) : receiver(callback, user) {}

  BlockReceiver receiver;
  std::mutex lock;
  std::condition_variable changed;
  std::string bytes;
  int blocks = 0;
  int closes = 0;
  int second_callback_calls = 0;
  std::uint32_t largest = 0;
  int data_after_close = 0;

  static void Callback(const std::uint8_t* data, std::uint32_t length, void* user) {
    static_cast<Recorder*>(user)->Record(data, length);
  }
  // A different callback, to tell which start's callback runs.
  static void SecondCallback(const std::uint8_t* data, std::uint32_t length, void* user) {
    auto* self = static_cast<Recorder*>(user);
    {
      std::lock_guard<std::mutex> guard(self->lock);
      ++self->second_callback_calls;
    }
    self->Record(data, length);
  }

  void Record(const std::uint8_t* data, std::uint32_t length) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (data == nullptr && length == 0) {
        ++closes;
      } else {
        if (closes > 0) ++data_after_close;
        bytes.append(reinterpret_cast<const char*>(data), length);
        ++blocks;
        largest = std::max(largest, length);
      }
    }
    changed.notify_all();
  }

  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return predicate(*this); });
  }

  std::string Bytes() {
    std::lock_guard<std::mutex> guard(lock);
    return bytes;
  }
  int Closes() {
    std::lock_guard<std::mutex> guard(lock);
    return closes;
  }
};

// Polls `condition` until it holds or the limit runs out.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Bytes that tell their own offset, so a loss, a repeat or a swap shows.
inline std::uint8_t PatternByte(std::size_t offset) {
  return static_cast<std::uint8_t>((offset * 7) ^ (offset >> 11));
}

inline std::string Pattern(std::size_t size, std::size_t from = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(PatternByte(from + i));
  return bytes;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "the loopback server cannot listen";
    ASSERT_FALSE(logs.path().empty()) << "no temporary directory";
    UsePrivateLog(client);
  }

  void UsePrivateLog(NetClient& target) { target.SetLogPathForTest(log_path.c_str()); }

  bool StartClient(Recorder& recorder, NetClient& target) {
    return recorder.receiver.StartOn(target, "127.0.0.1", server.port());
  }
  bool StartClient(Recorder& recorder) { return StartClient(recorder, client); }

  std::string LogText() const { return ReadWholeFile(log_path); }

  TempDirectory logs;
  std::string log_path = logs.File(kLogFileName);
  LoopbackServer server;
  // Recorders for the fixture's client: declared before it, so they outlive its threads.
  Recorder held;
  Recorder held_second;
  NetClient client;  // last: stopped before the recorders and the server go
};

}  // namespace halvic::test
