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

// The one guard of every function that takes a client handle: a null handle gets `on_null`
// (ERR_INVALID_PARAM, false or NULL) and never reaches the client; otherwise the body runs on
// the client, with any exception turned into `on_failure`.
template <typename Result, typename Body>
Result OnClient(Halvic_Stub* stub, Result on_null, Result on_failure, Body&& body) noexcept {
  if (stub == nullptr) return on_null;
  return Guarded<Result>(on_failure, [&] { return std::forward<Body>(body)(*stub); });
}

}  // namespace

extern "C" {

Halvic_Stub* Halvic_Create(void) {
  return Guarded<Halvic_Stub*>(nullptr, [] { return new Halvic_Stub(); });
}

int32_t Halvic_SetCallback(Halvic_Stub* stub, FrameCallback callback, void* user) {
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_TIMEOUT,
                           [&](Halvic_Stub& client) { return client.SetCallback(callback, user); });
}

int32_t Halvic_SetAutoDestroy(Halvic_Stub* stub, int32_t flag) {
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_TIMEOUT, [&](Halvic_Stub& client) {
    halvic::StubAccess::Core(client).SetAutoDestroy(flag);
    return flag;
  });
}

int32_t Halvic_QueryStreamInfo(Halvic_Stub* stub, const char* uri, HALVIC_StreamType* type,
                               char* text) {
  if (uri == nullptr || type == nullptr || text == nullptr) return ERR_INVALID_PARAM;
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_TIMEOUT, [&](Halvic_Stub& client) {
    const auto parts = halvic::ParseStreamUri(uri);
    if (!parts) return ERR_INVALID_URI;
    // A path no request can carry is refused before anything is sent or connected.
    if (parts->path.size() > halvic::kMaxRequestPath) return ERR_INVALID_URI;
    StreamInfo info;
    const int32_t result =
        client.GetFileInfo(parts->host.c_str(), parts->port.c_str(), parts->path.c_str(), &info);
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
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_TIMEOUT, [&](Halvic_Stub& client) {
    // The open uses the query's connection and only the path, but a port no query would take
    // is refused here too, so that the two calls agree on what a stream URI is.
    if (halvic::NamesInvalidPort(uri)) return ERR_INVALID_URI;
    return client.Connect(uri, window, message);
  });
}

bool Halvic_IsConnected(Halvic_Stub* stub) {
  return OnClient<bool>(stub, false, false,
                        [](Halvic_Stub& client) { return client.IsConnected(); });
}

int32_t Halvic_GetStreamType(Halvic_Stub* stub, HALVIC_StreamType* type) {
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_TIMEOUT,
                           [&](Halvic_Stub& client) { return client.GetStreamType(type); });
}

const char* Halvic_GetStreamDetail(Halvic_Stub* stub) {
  return OnClient<const char*>(stub, nullptr, nullptr,
                               [](Halvic_Stub& client) { return client.GetStreamDetail(); });
}

int32_t Halvic_AskForNextFrames(Halvic_Stub* stub) {
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_OK,
                           [](Halvic_Stub& client) { return client.AskForNextFrames(); });
}

int32_t Halvic_SetPos(Halvic_Stub* stub, uint32_t position) {
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_TIMEOUT,
                           [&](Halvic_Stub& client) { return client.SetPos(position); });
}

int32_t Halvic_Play(Halvic_Stub* stub) {
  // Does nothing, so it succeeds in every state, a null handle included.
  return OnClient<int32_t>(stub, ERR_OK, ERR_OK, [](Halvic_Stub& client) { return client.Play(); });
}

int32_t Halvic_Pause(Halvic_Stub* stub) {
  // Does nothing, so it succeeds in every state, a null handle included.
  return OnClient<int32_t>(stub, ERR_OK, ERR_OK,
                           [](Halvic_Stub& client) { return client.Pause(); });
}

int32_t Halvic_Disconnect(Halvic_Stub* stub) {
  return OnClient<int32_t>(stub, ERR_INVALID_PARAM, ERR_OK,
                           [](Halvic_Stub& client) { return client.Disconnect(); });
}

void Halvic_Destroy(Halvic_Stub* stub) {
  // Nothing to destroy: returns at once.
  OnClient<int>(stub, 0, 0, [](Halvic_Stub& client) {
    halvic::ClientCore::Release(client);
    return 0;
  });
}

const char* Halvic_GetErrorMessage(int32_t code) {
  return halvic::ErrorMessage(code);
}

}  // extern "C"
