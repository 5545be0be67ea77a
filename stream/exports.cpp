// The flat functions of halvic_stream.h. No exception leaves them: a failure to allocate
// becomes a result code.
#include <algorithm>
#include <cstring>

#include "halvic_stream.h"
#include "stream.h"

namespace {

using halvic::stream::Stream;

// The handle is the stream itself, under the opaque type hosts see.
Halvic_Stream* Handle(Stream* stream) {
  return reinterpret_cast<Halvic_Stream*>(stream);
}
Stream* Of(Halvic_Stream* stream) {
  return reinterpret_cast<Stream*>(stream);
}
const Stream* Of(const Halvic_Stream* stream) {
  return reinterpret_cast<const Stream*>(stream);
}

}  // namespace

extern "C" {

Halvic_Stream* Halvic_StreamOpen(const char* uri, int32_t timeout_ms, int32_t* result) {
  int32_t code = ERR_CONNECT;
  Halvic_Stream* stream = nullptr;
  try {
    stream = Handle(Stream::Open(uri, timeout_ms, &code).release());
  } catch (...) {
    // Memory for the stream or its read-ahead could not be had: nothing is open.
    code = ERR_CONNECT;
  }
  if (result != nullptr) *result = code;
  return stream;
}

int32_t Halvic_StreamRead(Halvic_Stream* stream, void* buffer, uint32_t size, uint32_t* got) {
  if (got != nullptr) *got = 0;
  // A read of nothing is refused: a *got of 0 means the end, and only that.
  if (stream == nullptr || buffer == nullptr || got == nullptr || size == 0) {
    return ERR_INVALID_PARAM;
  }
  try {
    return Of(stream)->Read(buffer, size, got);
  } catch (...) {
    return ERR_CONNECT;
  }
}

int32_t Halvic_StreamSeek(Halvic_Stream* stream, uint64_t offset) {
  if (stream == nullptr) return ERR_INVALID_PARAM;
  try {
    return Of(stream)->Seek(offset);
  } catch (...) {
    return ERR_CONNECT;
  }
}

uint64_t Halvic_StreamTell(const Halvic_Stream* stream) {
  return stream == nullptr ? 0 : Of(stream)->Tell();
}

int64_t Halvic_StreamSize(const Halvic_Stream* stream) {
  return stream == nullptr ? -1 : Of(stream)->Size();
}

const char* Halvic_StreamDetail(const Halvic_Stream* stream) {
  return stream == nullptr ? nullptr : Of(stream)->Detail();
}

int32_t Halvic_StreamGetStats(const Halvic_Stream* stream, Halvic_StreamStats* stats) {
  if (stream == nullptr || stats == nullptr || stats->size < sizeof stats->size) {
    return ERR_INVALID_PARAM;
  }
  Halvic_StreamStats all = Of(stream)->Stats();
  // A caller built with a shorter struct gets its part; one with a longer struct ours.
  const std::size_t known = std::min<std::size_t>(stats->size, sizeof all);
  all.size = static_cast<uint32_t>(known);
  std::memcpy(stats, &all, known);
  return ERR_OK;
}

void Halvic_StreamClose(Halvic_Stream* stream) {
  // Stream's destructor: the client is ended without throwing.
  delete Of(stream);
}

}  // extern "C"
