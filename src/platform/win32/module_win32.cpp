// The module's entry point and the start-up probe on Windows.
#include <winsock2.h>

// winsock2.h first: windows.h would otherwise bring the old socket header.
#include <windows.h>

#include "platform/module.h"

namespace halvic::platform {

// Calls Windows Sockets itself rather than AcquireNetwork: the module's entry point is also
// built on its own, without the rest of the platform layer.
bool ProbeNetwork() noexcept {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // Only whether the start works matters here; a connection starts the layer again when it opens.
  WSACleanup();
  return true;
}

void ShowLoadFailure(const char* text) noexcept {
  // No owner window: the host has none yet while it loads us.
  MessageBoxA(nullptr, text, "Halvic", MB_OK);
}

}  // namespace halvic::platform

// Thread attach and detach need nothing from us: the library keeps no per-thread state of its
// own. Calls for them are left enabled because the static C++ runtime frees its thread data there.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return halvic::OnModuleLoad() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      halvic::OnModuleUnload();
      return TRUE;
    default:
      return TRUE;
  }
}
