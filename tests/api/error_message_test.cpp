// Halvic_GetErrorMessage through the library: the GBK texts of the library's own codes, and the
// description of negative codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "halvic.h"

namespace {

TEST(ErrorMessage, LibraryCodesHaveTheirGbkTexts) {
  struct Case {
    int32_t code;
    const char* bytes;
  };
  const Case cases[] = {
      {1, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
      {2, "\xCE\xDE\xD0\xA7\xB2\xCE\xCA\xFD\xBB\xF2\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA"},
      {3,
       "\xCE\xDE\xD0\xA7"
       "URI"},
      {4, "\xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3\xB5\xE3\xB2\xA5\xB7\xFE\xCE\xF1\xC6\xF7"},
      {5, "\xC3\xBB\xD3\xD0\xBF\xD5\xCF\xD0\xB6\xCB\xBF\xDA"},
      {6, "\xC3\xBB\xD3\xD0\xBF\xD5\xCF\xD0\xB6\xCB\xBF\xDA"},
      {7, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xC2\xEB"},
      {8, "\xB7\xFE\xCE\xF1\xC6\xF7\xC8\xDD\xC1\xBF\xD2\xD1\xC2\xFA"},
      {0, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xC2\xEB"},
      {9, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xC2\xEB"},
      {100, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xC2\xEB"},
      {INT32_MAX, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xC2\xEB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const char* text = Halvic_GetErrorMessage(c.code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(c.bytes));
    // The same constant every time.
    EXPECT_EQ(Halvic_GetErrorMessage(c.code), text);
  }
}

TEST(ErrorMessage, CodesWithoutATextShareOneAndFiveAndSixShareTheirs) {
  const char* unknown = Halvic_GetErrorMessage(0);
  for (const int32_t code : {7, 9, 100, 12345, INT32_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Halvic_GetErrorMessage(code), unknown);
  }
  EXPECT_STREQ(Halvic_GetErrorMessage(5), Halvic_GetErrorMessage(6));
  // "Unknown error" (1) is not "unknown error code".
  EXPECT_STRNE(Halvic_GetErrorMessage(1), unknown);
}

TEST(ErrorMessage, NegativeCodesAreDescribedAndTheNextReplacesTheText) {
  // Outside JRTPLIB's own table its description names the code, as the built-in one does.
  for (const int32_t code : {-200, -1000, INT32_MIN}) {
    SCOPED_TRACE(code);
    const char* text = Halvic_GetErrorMessage(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find(std::to_string(code)), std::string::npos) << text;
  }
  for (const int32_t code : {-1, -2, -159, -160}) {
    SCOPED_TRACE(code);
    const char* text = Halvic_GetErrorMessage(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
  const std::string first = Halvic_GetErrorMessage(-201);
  const char* second = Halvic_GetErrorMessage(-302);
  EXPECT_NE(std::string(second), first);
  EXPECT_NE(std::string(second).find("-302"), std::string::npos) << second;
  // A library code in between leaves the negative-code text alone.
  const char* kept = Halvic_GetErrorMessage(-303);
  const std::string kept_text = kept;
  Halvic_GetErrorMessage(3);
  EXPECT_EQ(std::string(kept), kept_text);
}

}  // namespace
