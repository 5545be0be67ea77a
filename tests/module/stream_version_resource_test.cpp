// HalvicStream.dll's version resource as Explorer and installers read it: the project's version
// in its fixed part and its strings, in US English.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dll_under_test.h"

namespace halvic {
namespace {

// Reads the version block from the file, without loading the DLL. VerQueryValueA returns pointers
// into block_, so they hold only while the vector is neither resized nor destroyed.
class StreamVersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = test::StreamDllUnderTest();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a filled
    // block_.
    ASSERT_GT(size, 0u) << path << ": error " << GetLastError();
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block_.data()));
  }

  std::vector<char> block_;
};

// "1.0.0.1" as the fixed part's two words.
void VersionWords(const std::string& text, DWORD* high, DWORD* low) {
  unsigned parts[4] = {};
  ASSERT_EQ(std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4)
      << text;
  *high = (parts[0] << 16) | parts[1];
  *low = (parts[2] << 16) | parts[3];
}

TEST_F(StreamVersionResource, FixedPartCarriesTheProjectVersion) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block_.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  DWORD high = 0;
  DWORD low = 0;
  VersionWords(HALVIC_PROJECT_VERSION, &high, &low);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, 0x2u);  // DLL
}

TEST_F(StreamVersionResource, StringsInUsEnglish) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block_.data(), "\\VarFileInfo\\Translation", &value, &length));
  // Four bytes are exactly one pair of 16-bit words, language then code page; a second translation
  // would make it eight.
  ASSERT_EQ(length, 4u);
  const auto* words = static_cast<const std::uint16_t*>(value);
  EXPECT_EQ(words[0], 0x0409u);
  // 0x04B0 is 1200, the Unicode code page.
  EXPECT_EQ(words[1], 0x04B0u);
  struct Item {
    const char* name;
    std::string text;
  };
  for (const Item& item : {
           Item{"FileDescription", "Halvic stream API: a stream read as a file"},
           Item{"FileVersion", HALVIC_PROJECT_VERSION},
           Item{"ProductVersion", HALVIC_PROJECT_VERSION},
           Item{"InternalName", "HalvicStream.dll"},
           Item{"OriginalFilename", "HalvicStream.dll"},
           Item{"ProductName", "Halvic"},
       }) {
    // The table's key is the translation pair above in hex, 0409 then 04b0; strings filed under
    // another pair would not be found.
    const std::string sub_block = std::string("\\StringFileInfo\\040904b0\\") + item.name;
    ASSERT_TRUE(VerQueryValueA(block_.data(), sub_block.c_str(), &value, &length)) << item.name;
    EXPECT_EQ(std::string(static_cast<const char*>(value)), item.text) << item.name;
  }
}

}  // namespace
}  // namespace halvic
