// Built only against a real JRTPLIB: negative codes get exactly the text of JRTPLIB's own
// RTPGetErrorString, called here directly, through the library's exported function.
#include <gtest/gtest.h>

#include <jrtplib3/rtperrors.h>

#include <climits>
#include <cstdio>
#include <string>

#include "halvic.h"

namespace {

TEST(JrtplibTexts, NegativeCodesGetJrtplibsExactText) {
  struct Case {
    int32_t code;
    const char* text;  // what JRTPLIB 3.11 says
  };
  const Case cases[] = {
      {-1, "Out of memory"},
      {-2, "No JThread support was compiled in"},
      {-12, "RTP packet builder is already initialized"},
      {-123, "Unable to join the specified multicast group"},
      {-999999, "Unknown error code(-999999)"},
      {INT32_MIN, "Unknown error code(-2147483648)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string jrtplib_text = jrtplib::RTPGetErrorString(c.code);
    EXPECT_EQ(jrtplib_text, c.text);
    const char* text = Halvic_GetErrorMessage(c.code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), jrtplib_text);
  }
}

// The line a host prints with three texts side by side.
TEST(JrtplibTexts, ThreeTextsPrintSideBySide) {
  char line[256];
  std::snprintf(line, sizeof line, "%s|%s|%s", Halvic_GetErrorMessage(-1),
                Halvic_GetErrorMessage(-12), Halvic_GetErrorMessage(-999999));
  EXPECT_STREQ(line,
               "Out of memory|RTP packet builder is already initialized|"
               "Unknown error code(-999999)");
}

TEST(JrtplibTexts, LibraryCodesKeepTheirOwnTexts) {
  // The codes 1 to 8 are the library's, never JRTPLIB's positive numbers.
  EXPECT_STREQ(Halvic_GetErrorMessage(ERR_INVALID_URI),
               "\xCE\xDE\xD0\xA7"
               "URI");
  EXPECT_STRNE(Halvic_GetErrorMessage(ERR_TIMEOUT), jrtplib::RTPGetErrorString(1).c_str());
}

}  // namespace
