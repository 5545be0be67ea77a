// What the client shows its host outside the frame callback: the debugger text and the
// broken-connection notice.
#pragma once

#include <cstdint>

#include "halvic.h"

namespace halvic::platform {

// Text for whoever watches the debugger channel (OutputDebugStringA on Windows, syslog at
// LOG_DEBUG elsewhere): unseen unless someone listens.
void WriteDebugText(const char* text);

// Posts (message, wparam, lparam) to the host's window: PostMessageA on Windows; elsewhere one
// HalvicNotice record written whole to the host's descriptor. Nothing for the no-window value;
// never blocks, never raises SIGPIPE; a full or closed target loses the notice.
void PostHostNotice(HALVIC_WINDOW window, std::uint32_t message, std::uint64_t wparam,
                    std::int64_t lparam);

}  // namespace halvic::platform
