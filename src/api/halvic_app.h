// The module's application object: decides at load time whether the library may be used.
#pragma once

namespace halvic {

// Shown when the load is refused. The only text the library ever shows by itself.
inline constexpr char kSocketLayerMissingText[] =
    "Halvic.dll cannot be loaded: Windows Sockets 2.2 cannot be started on this computer.";

class HalvicApp {
 public:
  // What the start-up needs from the operating system. Given from outside so that the refusal can
  // be exercised where the socket layer always starts.
  struct Services {
    bool (*probe_network)() noexcept;
    void (*show_load_failure)(const char* text) noexcept;
  };

  // Constant: the one instance exists before any code of the module runs, so the order of the
  // module's other static objects does not matter.
  constexpr explicit HalvicApp(Services services) noexcept : services_(services) {}
  HalvicApp(const HalvicApp&) = delete;
  HalvicApp& operator=(const HalvicApp&) = delete;

  // Start-up hook. True accepts the load. False refuses it, after the user has been told why.
  bool InitInstance() noexcept;

  // End hook: the load leaves nothing behind, so there is nothing to release. The module's exit
  // code.
  int ExitInstance() noexcept;

  // Process attach and detach: InitInstance; ExitInstance once for every InitInstance, at once
  // when the load is refused, otherwise at detach. A detach that follows a refused load (the
  // runtime sends one) does nothing.
  bool Attach() noexcept;
  void Detach() noexcept;

  // Between a successful Attach and its Detach.
  bool Running() const noexcept { return running_; }

 private:
  Services services_;
  bool running_ = false;
};

}  // namespace halvic
