// The library's side of the module's entry point: the one application object, driven by the
// platform's load and unload notifications.
#include "api/halvic_app.h"
#include "platform/module.h"

namespace halvic {

namespace {

constinit HalvicApp the_app(HalvicApp::Services{&platform::ProbeNetwork,
                                                &platform::ShowLoadFailure});

}  // namespace

bool OnModuleLoad() noexcept {
  return the_app.Attach();
}

void OnModuleUnload() noexcept {
  the_app.Detach();
}

}  // namespace halvic
