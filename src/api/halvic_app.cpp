#include "api/halvic_app.h"

namespace halvic {

bool HalvicApp::InitInstance() noexcept {
  // Nothing else happens at load: no client, thread, socket or file exists before Halvic_Create.
  if (services_.probe_network()) return true;
  services_.show_load_failure(kSocketLayerMissingText);
  return false;
}

int HalvicApp::ExitInstance() noexcept {
  return 0;
}

bool HalvicApp::Attach() noexcept {
  if (running_) return true;
  if (!InitInstance()) {
    ExitInstance();
    return false;
  }
  running_ = true;
  return true;
}

void HalvicApp::Detach() noexcept {
  if (!running_) return;
  running_ = false;
  ExitInstance();
}

}  // namespace halvic
