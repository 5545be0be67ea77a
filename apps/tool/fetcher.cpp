#include "tool/fetcher.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "halvic.h"

namespace halvic::tool {

namespace {

constexpr char kFrameEnd[] = HALVIC_FRAME_END_TEXT;
constexpr std::size_t kFrameEndSize = HALVIC_FRAME_END_LENGTH;
constexpr int kSeekTries = 5;

struct Delivery {
  const FetchOptions* options = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t batch_frames = 0;
  bool batch_done = false;
};

void OnFrame(void* user, unsigned char* data, std::uint32_t length) {
  auto& delivery = *static_cast<Delivery*>(user);
  if (length == kFrameEndSize && std::memcmp(data, kFrameEnd, kFrameEndSize) == 0) {
    std::lock_guard lock(delivery.mutex);
    delivery.batch_done = true;
    delivery.changed.notify_all();
    return;
  }
  if (delivery.options->sink) delivery.options->sink(data, length);
  std::lock_guard lock(delivery.mutex);
  delivery.bytes += length;
  ++delivery.frames;
  ++delivery.batch_frames;
}

// Closes the client whatever way the fetch ends.
struct Client {
  Halvic_Stub* stub = Halvic_Create();
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (stub == nullptr) return;
    Halvic_Disconnect(stub);
    Halvic_Destroy(stub);
  }
};

}  // namespace

FetchResult Fetch(const FetchOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  FetchResult result;
  Delivery delivery;
  delivery.options = &options;
  Client client;
  if (client.stub == nullptr) {
    result.error = "cannot create a client";
    result.code = -1;
    return result;
  }
  Halvic_SetCallback(client.stub, OnFrame, &delivery);

  HALVIC_StreamType type = HALVIC_STREAM_UNKNOWN;
  std::array<char, HALVIC_DETAIL_MAX> text{};
  result.code = Halvic_QueryStreamInfo(client.stub, options.uri.c_str(), &type, text.data());
  if (result.code != ERR_OK) {
    result.error = "the query failed";
    return result;
  }
  result.info = text.data();
  result.code = Halvic_ConnectByURI(client.stub, options.uri.c_str(), 0, 0);
  if (result.code != ERR_OK) {
    result.error = "the open failed";
    return result;
  }
  if (options.seek) {
    // A seek reply has 50 ms, which a busy machine may miss although the server answers. The
    // same seek is then asked again: a late reply to an earlier try names the same frame.
    // (A seek to frame 1 reads as a time-out each time and ends with 1, which is right.)
    for (int tries = 0; tries < kSeekTries; ++tries) {
      result.seek_reached = Halvic_SetPos(client.stub, *options.seek);
      if (result.seek_reached != ERR_TIMEOUT) break;
    }
  }

  auto last_progress = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(delivery.mutex);
      delivery.batch_done = false;
      delivery.batch_frames = 0;
    }
    Halvic_AskForNextFrames(client.stub);
    std::unique_lock lock(delivery.mutex);
    auto seen = delivery.bytes;
    auto last_change = Clock::now();
    while (!delivery.batch_done) {
      delivery.changed.wait_for(lock, options.progress_every);
      const auto now = Clock::now();
      if (delivery.bytes != seen) {
        seen = delivery.bytes;
        last_change = now;
      }
      if (options.progress && now - last_progress >= options.progress_every) {
        const auto bytes = delivery.bytes;
        const auto frames = delivery.frames;
        lock.unlock();
        options.progress(bytes, frames);
        lock.lock();
        last_progress = now;
      }
      if (delivery.batch_done) break;
      if (!Halvic_IsConnected(client.stub)) {
        result.code = ERR_CONNECT;
        result.broken = true;
        result.error =
            "the connection to the server broke after " + std::to_string(delivery.bytes) + " bytes";
        break;
      }
      if (now - last_change > options.stall_timeout) {
        result.code = ERR_TIMEOUT;
        result.broken = true;
        result.error = "the server sent nothing for " +
                       std::to_string(options.stall_timeout.count() / 1000) + " s";
        break;
      }
    }
    result.bytes = delivery.bytes;
    result.frames = delivery.frames;
    if (!result.error.empty() || delivery.batch_frames == 0) break;
  }
  if (options.progress) options.progress(result.bytes, result.frames);
  if (result.error.empty()) result.code = ERR_OK;
  result.elapsed = Clock::now() - start;
  return result;
}

}  // namespace halvic::tool
