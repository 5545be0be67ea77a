// The library's own way into a client object's core, for the flat functions that need more
// than the class's public members (the auto-destroy flag).
#pragma once

#include "client/client_core.h"
#include "halvic.h"

namespace halvic {

class StubAccess {
 public:
  static ClientCore& Core(Halvic_Stub& stub) { return *stub.core_; }
};

}  // namespace halvic
