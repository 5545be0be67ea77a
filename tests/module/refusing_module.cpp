// A module with the library's entry point and start-up, whose socket layer never starts: the
// refusal can then be watched through the real loader. Each box it would show is counted in the
// process environment, which outlives the refused module.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "api/halvic_app.h"
#include "platform/module.h"

namespace halvic {

namespace {

bool SocketLayerNeverStarts() noexcept {
  return false;
}

void CountBox(const char* text) noexcept {
  char count[16] = "0";
  GetEnvironmentVariableA("HALVIC_TEST_BOXES", count, sizeof count);
  char next[16];
  std::snprintf(next, sizeof next, "%ld", std::strtol(count, nullptr, 10) + 1);
  SetEnvironmentVariableA("HALVIC_TEST_BOXES", next);
  SetEnvironmentVariableA("HALVIC_TEST_BOX_TEXT", text);
}

constinit HalvicApp refusing_app(HalvicApp::Services{&SocketLayerNeverStarts, &CountBox});

}  // namespace

bool OnModuleLoad() noexcept {
  return refusing_app.Attach();
}

void OnModuleUnload() noexcept {
  refusing_app.Detach();
}

}  // namespace halvic
