// The error texts built with the JRTPLIB description: negative codes get exactly what
// JRTPLIB's RTPGetErrorString says (here a stand-in that counts its calls), asked once per code;
// the library's own codes never ask it.
#include <gtest/gtest.h>

#include <jrtplib3/rtperrors.h>

#include <string>

#include "api/error_messages.h"

namespace {
int stand_in_calls = 0;
}  // namespace

std::string jrtplib::RTPGetErrorString(int errcode) {
  ++stand_in_calls;
  return "stand-in description of " + std::to_string(errcode);
}

namespace {

TEST(JrtplibSeam, NegativeCodesGetJrtplibsTextOnceAndKeepIt) {
  const int before = stand_in_calls;
  const char* first = halvic::ErrorMessage(-1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), "stand-in description of -1");
  EXPECT_EQ(stand_in_calls, before + 1);

  const char* second = halvic::ErrorMessage(-2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second), "stand-in description of -2");
  EXPECT_EQ(stand_in_calls, before + 2);
  EXPECT_EQ(halvic::ErrorMessage(-2147483647 - 1),
            std::string("stand-in description of -2147483648"));
  EXPECT_EQ(stand_in_calls, before + 3);

  // Asked again, the same kept texts: JRTPLIB is not asked twice for one code.
  EXPECT_EQ(halvic::ErrorMessage(-1), first);
  EXPECT_EQ(halvic::ErrorMessage(-2), second);
  EXPECT_EQ(std::string(first), "stand-in description of -1");
  EXPECT_EQ(stand_in_calls, before + 3);
}

TEST(JrtplibSeam, LibraryCodesNeverAskJrtplib) {
  const int before = stand_in_calls;
  for (const int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}) {
    SCOPED_TRACE(code);
    const char* text = halvic::ErrorMessage(code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).find("stand-in"), std::string::npos);
  }
  EXPECT_EQ(stand_in_calls, before);
  EXPECT_EQ(std::string(halvic::ErrorMessage(3)),
            "\xCE\xDE\xD0\xA7"
            "URI");
}

}  // namespace
