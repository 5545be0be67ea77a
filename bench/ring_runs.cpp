#include "ring_runs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "halvic.h"

namespace bench {
namespace {

constexpr char kFrameEnd[] = HALVIC_FRAME_END_TEXT;

// Everything the callback and the reader share. Positions count bytes from the stream's start;
// the ring holds [head, tail). Every hand-over is sequentially consistent: each side says it
// sleeps, then looks again, so one of the two always sees the other.
struct Ring {
  static constexpr std::size_t kSize = std::size_t{2} << 20;
  static constexpr std::size_t kWakeBytes = kSize / 8;
  // A full ring's writer is woken once this much is free, not for every read taken out.
  static constexpr std::size_t kRoomBytes = kSize / 4;

  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kSize]};
  std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> tail{0};
  std::atomic<bool> reader_sleeps{false};
  std::atomic<bool> writer_sleeps{false};
  std::atomic<bool> done{false};
  // Raised to wake the reader (the positions alone cannot: the end changes neither) and the
  // writer.
  std::atomic<std::uint32_t> wakes{0};
  std::atomic<std::uint32_t> room_wakes{0};
  Halvic_Stub* stub = nullptr;
  std::uint64_t in_batch = 0;  // the callback's own

  void WakeReader() {
    wakes.fetch_add(1);
    wakes.notify_all();
  }

  void Finish() {
    done.store(true);
    WakeReader();
  }

  void Put(const unsigned char* data, std::uint32_t length) {
    std::uint64_t t = tail.load(std::memory_order_relaxed);
    for (std::uint32_t at = 0; at < length;) {
      std::uint64_t h = head.load();
      if (t - h == kSize) {
        for (;;) {
          const std::uint32_t seen = room_wakes.load();
          writer_sleeps.store(true);
          h = head.load();
          if (kSize - (t - h) >= kRoomBytes) break;
          room_wakes.wait(seen);
        }
        writer_sleeps.store(false);
      }
      const std::size_t offset = t % kSize;
      const std::size_t n = std::min<std::size_t>({length - at, kSize - offset, kSize - (t - h)});
      std::memcpy(bytes.get() + offset, data + at, n);
      at += static_cast<std::uint32_t>(n);
      t += n;
      tail.store(t);
      if (reader_sleeps.load() && t - head.load() >= kWakeBytes) WakeReader();
    }
  }

  static void OnFrame(void* user, unsigned char* data, std::uint32_t length) {
    auto& self = *static_cast<Ring*>(user);
    if (data == nullptr) {
      self.Finish();  // broken: the caller sees the byte count fall short
      return;
    }
    if (length == HALVIC_FRAME_END_LENGTH && std::memcmp(data, kFrameEnd, length) == 0) {
      if (self.in_batch == 0) {
        self.Finish();
      } else {
        self.in_batch = 0;
        Halvic_AskForNextFrames(self.stub);
      }
      return;
    }
    ++self.in_batch;
    self.Put(data, length);
  }
};

}  // namespace

std::uint64_t RingFetch(const std::string& uri, std::uint32_t read_size) {
  const std::unique_ptr<Halvic_Stub, void (*)(Halvic_Stub*)> client(Halvic_Create(),
                                                                    &Halvic_Destroy);
  Ring ring;
  ring.stub = client.get();
  Halvic_SetCallback(client.get(), &Ring::OnFrame, &ring);
  HALVIC_StreamType type{};
  char text[HALVIC_DETAIL_MAX];
  if (Halvic_QueryStreamInfo(client.get(), uri.c_str(), &type, text) != ERR_OK ||
      Halvic_ConnectByURI(client.get(), uri.c_str(), 0, 0) != ERR_OK) {
    throw std::runtime_error("cannot open " + uri);
  }
  Halvic_AskForNextFrames(client.get());
  std::vector<unsigned char> out(read_size);
  std::uint64_t h = 0;
  for (;;) {
    std::uint64_t t = ring.tail.load();
    if (t == h) {
      if (ring.done.load()) {
        if (ring.tail.load() == h) break;
        continue;
      }
      const std::uint32_t seen = ring.wakes.load();
      ring.reader_sleeps.store(true);
      if (ring.tail.load() == h && !ring.done.load()) ring.wakes.wait(seen);
      ring.reader_sleeps.store(false);
      continue;
    }
    const std::size_t offset = h % Ring::kSize;
    const std::size_t n = std::min<std::size_t>({t - h, Ring::kSize - offset, read_size});
    std::memcpy(out.data(), ring.bytes.get() + offset, n);
    h += n;
    ring.head.store(h);
    if (ring.writer_sleeps.load() && Ring::kSize - (ring.tail.load() - h) >= Ring::kRoomBytes) {
      ring.room_wakes.fetch_add(1);
      ring.room_wakes.notify_all();
    }
  }
  Halvic_Disconnect(client.get());
  Halvic_SetCallback(client.get(), nullptr, nullptr);
  return h;
}

}  // namespace bench
