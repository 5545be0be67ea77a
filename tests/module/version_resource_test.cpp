// Halvic.dll's version resource as Explorer and installers read it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dll_under_test.h"

namespace halvic {
namespace {

class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = test::DllUnderTest();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << path << ": error " << GetLastError();
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block_.data()));
  }

  // The value at sub_block, or nothing.
  const void* Query(const char* sub_block, UINT* length) {
    // The pointer returned leads into block_ and is not to be freed. Callers must check it for
    // null before they trust the length.
    void* value = nullptr;
    if (!VerQueryValueA(block_.data(), sub_block, &value, length)) return nullptr;
    return value;
  }

  // The wide view skips the conversion to the process's code page, so the Chinese text compares
  // alike under any locale. A missing string gives an empty one, which fails the comparison
  // instead of reading through null.
  std::wstring QueryTextW(const wchar_t* sub_block) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block_.data(), sub_block, &value, &length) || value == nullptr) return {};
    return std::wstring(static_cast<const wchar_t*>(value));
  }

  std::vector<char> block_;
};

TEST_F(VersionResource, FixedPart) {
  UINT length = 0;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query("\\", &length));
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  struct Field {
    const char* name;
    DWORD actual;
    DWORD expected;
  };
  // EXPECT in a table of named fields lets one run report every field that differs, not just the
  // first.
  for (const Field& f : {
           Field{"signature", fixed->dwSignature, 0xFEEF04BDu},
           Field{"file version (high)", fixed->dwFileVersionMS, 0x00010000u},  // 1.0
           Field{"file version (low)", fixed->dwFileVersionLS, 0x00000001u},   // .0.1
           Field{"product version (high)", fixed->dwProductVersionMS, 0x00010000u},
           Field{"product version (low)", fixed->dwProductVersionLS, 0x00000001u},
           Field{"flags mask", fixed->dwFileFlagsMask, 0x3Fu},
           Field{"flags", fixed->dwFileFlags, 0u},
           Field{"OS", fixed->dwFileOS, 0x4u},      // 32-bit Windows
           Field{"type", fixed->dwFileType, 0x2u},  // DLL
           Field{"subtype", fixed->dwFileSubtype, 0u},
       }) {
    EXPECT_EQ(f.actual, f.expected) << f.name;
  }
}

TEST_F(VersionResource, TranslationIsChinesePrcInCodePage936) {
  UINT length = 0;
  const auto* words =
      static_cast<const std::uint16_t*>(Query("\\VarFileInfo\\Translation", &length));
  ASSERT_NE(words, nullptr);
  // One pair of 16-bit words, so the module declares a single translation.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(words[0], 0x0804u);
  // 0x03A8 is 936 in decimal, the code page for GBK.
  EXPECT_EQ(words[1], 0x03A8u);
}

TEST_F(VersionResource, Strings) {
  struct Item {
    const wchar_t* name;
    const wchar_t* text;
  };
  for (const Item& item : {
           Item{L"FileDescription", L"点播功能网络传输模块"},
           Item{L"FileVersion", L"1.0.0.1"},
           Item{L"ProductVersion", L"1.0.0.1"},
           Item{L"InternalName", L"Halvic.dll"},
           Item{L"OriginalFilename", L"Halvic.dll"},
           Item{L"ProductName", L"Halvic"},
       }) {
    // The key repeats the translation pair in hex, 0804 then 03a8, so this lookup also ties the
    // strings to that language and code page.
    const std::wstring sub_block = std::wstring(L"\\StringFileInfo\\080403a8\\") + item.name;
    // The names are plain ASCII, so narrowing them character by character for the message loses
    // nothing.
    EXPECT_TRUE(QueryTextW(sub_block.c_str()) == item.text)
        << "StringFileInfo\\080403a8\\" << std::string(item.name, item.name + wcslen(item.name));
  }
}

TEST_F(VersionResource, DescriptionIsGbkInTheChineseCodePage) {
  // The ANSI view converts through the process's code page: only under 936 is it the GBK text.
  // The build runs this suite once more under a Chinese locale, which must give that code page.
  if (GetACP() != 936) {
    // Under another code page the test is normally skipped. When the environment says 936 was
    // wanted, the skip becomes a failure, so a Chinese locale that did not take effect cannot pass
    // unnoticed.
    const char* wanted = std::getenv("HALVIC_TEST_ACP");
    if (wanted != nullptr && std::string(wanted) == "936") FAIL() << "code page " << GetACP();
    GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 936";
  }
  UINT length = 0;
  const auto* text =
      static_cast<const char*>(Query("\\StringFileInfo\\080403a8\\FileDescription", &length));
  ASSERT_NE(text, nullptr);
  // Ten characters of two bytes each, the same description that the Strings test compares in wide
  // form.
  EXPECT_STREQ(text,
               "\xb5\xe3\xb2\xa5\xb9\xa6\xc4\xdc\xcd\xf8\xc2\xe7\xb4\xab\xca\xe4\xc4\xa3\xbf\xe9");
}

// Resource types of the module, collected by EnumResourceTypesA.
BOOL CALLBACK CollectType(HMODULE, LPSTR type, LONG_PTR out) {
  // A type may be a small integer carried in the pointer, as RT_VERSION is, so it is stored as a
  // number and never read as text. Returning TRUE keeps the enumeration going; FALSE would stop it
  // at the first type and hide any others.
  reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(type));
  return TRUE;
}

TEST(ModuleResources, OnlyTheVersionResourceInChinesePrc) {
  // Mapped as data, the module's entry point does not run; the resource calls below need no more
  // than that.
  const HMODULE module =
      LoadLibraryExA(test::DllUnderTest().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  std::vector<ULONG_PTR> types;
  EnumResourceTypesA(module, &CollectType, reinterpret_cast<LONG_PTR>(&types));
  // Equality with a one-element list fails on an extra type, such as a manifest or an icon, as
  // well as on a missing version resource.
  EXPECT_EQ(types, std::vector<ULONG_PTR>{reinterpret_cast<ULONG_PTR>(RT_VERSION)});
  // Version resources carry the id 1. The language built here is 0x0804, the same as in the
  // translation pair.
  EXPECT_NE(FindResourceExA(module, RT_VERSION, MAKEINTRESOURCEA(1),
                            MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)),
            nullptr);
  FreeLibrary(module);
}

}  // namespace
}  // namespace halvic
