// Halvic_GetErrorMessage through the library: the GBK texts of the library's own codes, and the
// description of negative codes, each kept for the library's life.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

TEST(ErrorMessage, NegativeCodesAreDescribed) {
  // Outside JRTPLIB's own table its description names the code, as the built-in one does.
  for (const int32_t code : {-200, -1000, -999999, INT32_MIN}) {
    SCOPED_TRACE(code);
    const char* text = Halvic_GetErrorMessage(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find(std::to_string(code)), std::string::npos) << text;
  }
  for (const int32_t code : {-1, -2, -159, -160, -1024, -1025}) {
    SCOPED_TRACE(code);
    const char* text = Halvic_GetErrorMessage(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
}

// A host prints several texts in one call: no text may replace or free another.
TEST(ErrorMessage, TextsPrintSideBySideAndStayForLater) {
  const int32_t codes[] = {-1, -12, -999999, -2, 3, -1000, INT32_MIN};
  std::vector<const char*> first;
  std::vector<std::string> copies;
  for (const int32_t code : codes) {
    first.push_back(Halvic_GetErrorMessage(code));
    copies.emplace_back(first.back());
  }
  char line[1024];
  std::snprintf(line, sizeof line, "%s|%s|%s", Halvic_GetErrorMessage(-1),
                Halvic_GetErrorMessage(-12), Halvic_GetErrorMessage(-999999));
  EXPECT_EQ(std::string(line), copies[0] + "|" + copies[1] + "|" + copies[2]);
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_NE(copies[1], copies[2]);
  // Many other codes later, the first pointers still hold their texts, and are asked again.
  for (int32_t code = -1; code >= -300; --code) Halvic_GetErrorMessage(code);
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(std::string(first[i]), copies[i]);
    EXPECT_EQ(Halvic_GetErrorMessage(codes[i]), first[i]);
  }
}

// Threads asking at once, each for codes the others ask too: every thread gets one pointer per
// code, the same as every other thread, with its text intact (ThreadSanitizer watches the rest).
TEST(ErrorMessage, ThreadsAskingAtOnceShareOneTextPerCode) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kCodes = 200;
  // Half inside JRTPLIB's range, half far outside it.
  const auto code_at = [](std::size_t index) {
    const auto i = static_cast<int32_t>(index);
    return index % 2 == 0 ? -1 - i : -5000000 - i;
  };
  std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kCodes));
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < kCodes; ++i) {
          // Each thread walks the codes from another place, so first asks collide.
          const std::size_t index = (i + t * 25) % kCodes;
          const char* text = Halvic_GetErrorMessage(code_at(index));
          if (round > 0 && seen[t][index] != text) text = nullptr;  // a moved text
          seen[t][index] = text;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t index = 0; index < kCodes; ++index) {
    SCOPED_TRACE(code_at(index));
    const char* text = Halvic_GetErrorMessage(code_at(index));
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][index], text) << "thread " << t;
  }
}

// Codes far outside JRTPLIB's range keep their texts up to a bound; past it they share one
// fixed text, so no host can grow the library's memory by asking.
TEST(ErrorMessage, CodesFarOutsideShareOneTextOnceTheirRoomIsUsed) {
  std::vector<const char*> texts;
  for (int32_t i = 0; i < 400; ++i) texts.push_back(Halvic_GetErrorMessage(-700000000 - i));
  const char* shared = texts.back();
  EXPECT_STREQ(shared, "Unknown error code");
  std::size_t own = 0;
  for (int32_t i = 0; i < 400; ++i) {
    const int32_t code = -700000000 - i;
    SCOPED_TRACE(code);
    EXPECT_EQ(Halvic_GetErrorMessage(code), texts[static_cast<std::size_t>(i)]);
    if (texts[static_cast<std::size_t>(i)] == shared) continue;
    ++own;
    EXPECT_NE(std::string(texts[static_cast<std::size_t>(i)]).find(std::to_string(code)),
              std::string::npos);
  }
  // Other tests of this program may have used some of the room already.
  EXPECT_LE(own, 256u);
  // Codes inside the range are never refused their own text.
  EXPECT_NE(std::string(Halvic_GetErrorMessage(-1023)).find("1023"), std::string::npos);
}

}  // namespace
