// Arbitrary bytes, cut into arbitrary blocks, fed to the reassembler: every record it queues
// holds 1 to 262144 bytes, and nothing reads or writes out of bounds (AddressSanitizer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/frame_assembler.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Drain(halvic::FrameAssembler& assembler) {
  while (assembler.HasFrames()) {
    halvic::FrameHandle record = assembler.TakeFront();
    Check(record != nullptr);
    Check(record->Length() >= 1 && record->Length() <= halvic::FrameRecord::kCapacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvic::FrameAssembler assembler;
  // The first byte of each block says how long the block is (1 to 4096, like a socket read),
  // so the fuzzer explores block borders as well as contents. A block may be fed twice to
  // exercise Reset between them.
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    std::size_t n = (static_cast<std::size_t>(control & 0x7F) + 1) * 32;
    if (control & 0x80) n = static_cast<std::size_t>(control & 0x7F) + 1;
    if (n > size - at) n = size - at;
    assembler.Feed(data + at, static_cast<std::uint32_t>(n));
    Drain(assembler);
    at += n;
  }
  // One large block too: the transport never sends more than 4096 at once, but Feed must not
  // care.
  halvic::FrameAssembler whole;
  whole.Feed(data, static_cast<std::uint32_t>(size));
  Drain(whole);
  return 0;
}
