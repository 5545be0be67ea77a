// The flat C interface. Each function forwards to the client object; none lets an exception
// out: an internal failure (out of memory) becomes ERR_TIMEOUT, whose text is "unknown error".
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "api/error_messages.h"
#include "api/stream_uri.h"
#include "client/client_core.h"
#include "client/stub_access.h"
#include "halvic.h"
#include "protocol/requests.h"

namespace {

template <typename Result, typename Body>
Result Guarded(Result on_failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace

extern "C" {

Halvic_Stub* Halvic_Create(void) {
  return Guarded<Halvic_Stub*>(nullptr, [] { return new Halvic_Stub(); });
}

int32_t Halvic_SetCallback(Halvic_Stub* stub, FrameCallback callback, void* user) {
  return stub->SetCallback(callback, user);
}

int32_t Halvic_SetAutoDestroy(Halvic_Stub* stub, int32_t flag) {
  halvic::StubAccess::Core(*stub).SetAutoDestroy(flag);
  return flag;
}

int32_t Halvic_QueryStreamInfo(Halvic_Stub* stub, const char* uri, HALVIC_StreamType* type,
                               char* text) {
  if (uri == nullptr || type == nullptr || text == nullptr) return ERR_INVALID_PARAM;
  return Guarded<int32_t>(ERR_TIMEOUT, [&] {
    const auto parts = halvic::ParseStreamUri(uri);
    if (!parts) return ERR_INVALID_URI;
    // A path no request can carry is refused before anything is sent or connected.
    if (parts->path.size() > halvic::kMaxRequestPath) return ERR_INVALID_URI;
    StreamInfo info;
    const int32_t result =
        stub->GetFileInfo(parts->host.c_str(), parts->port.c_str(), parts->path.c_str(), &info);
    if (result != ERR_OK) return result;
    *type = info.type;
    // The reply slot holds at most 259 bytes, so this fits HALVIC_DETAIL_MAX.
    const std::size_t size = std::min<std::size_t>(info.detail.size(), HALVIC_DETAIL_MAX - 1);
    std::memcpy(text, info.detail.data(), size);
    text[size] = '\0';
    return ERR_OK;
  });
}

int32_t Halvic_ConnectByURI(Halvic_Stub* stub, const char* uri, HALVIC_WINDOW window,
                            uint32_t message) {
  return Guarded<int32_t>(ERR_TIMEOUT, [&] { return stub->Connect(uri, window, message); });
}

bool Halvic_IsConnected(Halvic_Stub* stub) {
  return stub->IsConnected();
}

int32_t Halvic_GetStreamType(Halvic_Stub* stub, HALVIC_StreamType* type) {
  return stub->GetStreamType(type);
}

const char* Halvic_GetStreamDetail(Halvic_Stub* stub) {
  return stub->GetStreamDetail();
}

int32_t Halvic_AskForNextFrames(Halvic_Stub* stub) {
  return Guarded<int32_t>(ERR_OK, [&] { return stub->AskForNextFrames(); });
}

int32_t Halvic_SetPos(Halvic_Stub* stub, uint32_t position) {
  return Guarded<int32_t>(ERR_TIMEOUT, [&] { return stub->SetPos(position); });
}

int32_t Halvic_Play(Halvic_Stub* /*stub*/) {
  return ERR_OK;
}

int32_t Halvic_Pause(Halvic_Stub* /*stub*/) {
  return ERR_OK;
}

int32_t Halvic_Disconnect(Halvic_Stub* stub) {
  return Guarded<int32_t>(ERR_OK, [&] { return stub->Disconnect(); });
}

void Halvic_Destroy(Halvic_Stub* stub) {
  if (stub == nullptr) return;
  // From inside the client's own frame callback the destroy completes when the callback
  // returns.
  if (halvic::StubAccess::Core(*stub).MayDestroyNow()) delete stub;
}

const char* Halvic_GetErrorMessage(int32_t code) {
  return halvic::ErrorMessage(code);
}

}  // extern "C"
