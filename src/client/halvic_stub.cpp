// The exported class: every member forwards to the client's core.
#include <memory>

#include "client/client_core.h"
#include "halvic.h"

// The core gets a reference to this object before core_ is set, so its constructor may store the
// reference but must not call back through members that use core_.
Halvic_Stub::Halvic_Stub() : core_(std::make_unique<halvic::ClientCore>(*this)) {}

// unique_ptr can delete the core only where ClientCore is a complete type, as client_core.h makes
// it here.
Halvic_Stub::~Halvic_Stub() = default;

int32_t Halvic_Stub::SetCallback(FrameCallback callback, void* user) {
  return core_->SetCallback(callback, user);
}

int32_t Halvic_Stub::GetFileInfo(const char* host, const char* port, const char* path,
                                 StreamInfo* info) {
  return core_->GetFileInfo(host, port, path, info);
}

int32_t Halvic_Stub::Connect(const char* text, HALVIC_WINDOW window, uint32_t message) {
  return core_->Connect(text, window, message);
}

int32_t Halvic_Stub::AskForNextFrames() {
  return core_->AskForNextFrames();
}

int32_t Halvic_Stub::SetPos(uint32_t position) {
  return core_->SetPos(position);
}

// Answers ERR_OK without asking the core, so success says nothing about a connection.
int32_t Halvic_Stub::Play() {
  return ERR_OK;
}

int32_t Halvic_Stub::Pause() {
  return ERR_OK;
}

int32_t Halvic_Stub::Disconnect() {
  return core_->Disconnect();
}

bool Halvic_Stub::IsConnected() const {
  return core_->IsConnected();
}

int32_t Halvic_Stub::GetStreamType(HALVIC_StreamType* type) const {
  return core_->GetStreamType(type);
}

const char* Halvic_Stub::GetStreamDetail() const {
  return core_->GetStreamDetail();
}

void Halvic_Stub::OnReceiveData(const uint8_t* data, uint32_t length, void* user) {
  // The transport may call before it has recorded its user data; such calls carry null.
  if (user == nullptr) return;
  // A void pointer loses its type: the user data must have been registered as a Halvic_Stub
  // pointer for this cast to be valid.
  static_cast<Halvic_Stub*>(user)->core_->OnReceive(data, length);
}

void Halvic_Stub::OnFrameData(void* data, uint32_t length) {
  core_->DeliverFrame(data, length);
}

void Halvic_Stub::OnDisconnected() {
  core_->NotifyDisconnected();
  // The flag is read after the notice, so a change made during it counts. Keep Release last and
  // touch no member after it.
  if (core_->AutoDestroy() != 0) halvic::ClientCore::Release(*this);
}
