/*
 * Hands debug text and window messages to Windows, without reporting a failed post.
 */
#include <windows.h>

#include "platform/host.h"

namespace halvic::platform {

void WriteDebugText(const char* text) {
  OutputDebugStringA(text);
}

void PostHostNotice(HALVIC_WINDOW window, std::uint32_t message, std::uint64_t wparam,
                    std::int64_t lparam) {
  // Given a null window, PostMessageA would post to the calling thread's own queue instead.
  if (window == nullptr) return;
  PostMessageA(window, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
}

}  // namespace halvic::platform
