// Load and unload of the library module. The platform owns the module's entry point and the two
// operating-system services the start-up needs; what happens at load is decided above it, in the
// library interface, which defines the two hooks below.
#pragma once

namespace halvic {

// Called once by the module's entry point when a process attaches the library. False refuses the
// load. Runs inside the loader's notification: it must not wait for anything.
bool OnModuleLoad() noexcept;

// Called by the module's entry point when a process detaches the library (also right after a
// refused load). Runs inside the loader's notification: it must not wait for anything.
void OnModuleUnload() noexcept;

}  // namespace halvic

namespace halvic::platform {

// True when the network layer can be readied (see AcquireNetwork in platform/net.h), in any
// version. Leaves nothing held: each connection readies the layer for itself later.
bool ProbeNetwork() noexcept;

// Tells the user why the library refuses to load, in a box with an OK button only; returns when
// the user has closed it.
void ShowLoadFailure(const char* text) noexcept;

}  // namespace halvic::platform
