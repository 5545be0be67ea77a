// The refusal through the real loader: a module whose start-up finds no socket layer is not
// loaded, after exactly one box.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "api/halvic_app.h"
#include "dll_under_test.h"

namespace halvic {
namespace {

std::string Environment(const char* name) {
  char value[512] = "";
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length == 0 || length >= sizeof value ? std::string() : std::string(value, length);
}

TEST(RefusedLoad, OneBoxAndNoModule) {
  SetEnvironmentVariableA("HALVIC_TEST_BOXES", nullptr);
  SetEnvironmentVariableA("HALVIC_TEST_BOX_TEXT", nullptr);

  const std::string path = test::WindowsPath(HALVIC_REFUSING_DLL_PATH);
  const HMODULE module = LoadLibraryA(path.c_str());
  const DWORD error = GetLastError();
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(Environment("HALVIC_TEST_BOXES"), "1");
  EXPECT_EQ(Environment("HALVIC_TEST_BOX_TEXT"), kSocketLayerMissingText);
  EXPECT_EQ(GetModuleHandleA("halvic_refusing.dll"), nullptr) << "nothing of it stays loaded";
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace
}  // namespace halvic
