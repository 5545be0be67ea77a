// Where the test programs find the DLLs of this build.
#pragma once

#include <string>

namespace halvic::test {

// The build gives host paths; Wine shows the host's root as drive Z:.
inline std::string WindowsPath(std::string host_path) {
  for (char& c : host_path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + host_path;
}

inline std::string DllUnderTest() {
  return WindowsPath(HALVIC_DLL_PATH);
}

inline std::string StreamDllUnderTest() {
  return WindowsPath(HALVIC_STREAM_DLL_PATH);
}

}  // namespace halvic::test
