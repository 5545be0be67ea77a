// Where the test programs find the Halvic.dll of this build.
#pragma once

#include <string>

namespace halvic::test {

// The build gives the DLL's host path; Wine shows the host's root as drive Z:.
inline std::string DllUnderTest() {
  std::string path = "Z:" HALVIC_DLL_PATH;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace halvic::test
