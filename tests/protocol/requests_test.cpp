/*
 * Compares the exact bytes built for each request: five letters, a type byte, then a path, ten
 * digits or nothing. Sent turns a built request into a string, so each test checks length and
 * content at once.
 */
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <string>

namespace halvic {
namespace {

std::string Sent(const Request& request) {
  // The explicit size keeps a stray NUL inside the comparison.
  return {reinterpret_cast<const char*>(request.data()), request.size};
}

TEST(Requests, SeekIsSixteenBytesWithTenDigits) {
  struct Case {
    std::uint32_t position;
    const char* digits;
  };
  // The cases run from zero padding to the largest 32-bit value, which fills all ten digits.
  for (const Case c : {Case{0, "0000000000"}, Case{1234, "0000001234"},
                       Case{4294967295u, "4294967295"}, Case{1000000000u, "1000000000"}}) {
    EXPECT_EQ(Sent(BuildSeekRequest(c.position)), std::string("Phyde\x05") + c.digits)
        << c.position;
  }
}

TEST(Requests, NextFramesIsTheHeaderAlone) {
  EXPECT_EQ(Sent(BuildNextFramesRequest()), std::string("Phyde\x04"));
}

TEST(Requests, PathRequestsCarryThePathWithoutTerminator) {
  const auto info = BuildFileInfoRequest("films/a.mp4");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 17u);
  // Type and path are separate literals because a hex escape takes every hex digit after it:
  // "\x01films" would swallow the f.
  EXPECT_EQ(Sent(*info), std::string("Phyde\x01") + "films/a.mp4");

  const auto open = BuildOpenRequest("/10.1.2.3/films/a.mp4");
  ASSERT_TRUE(open);
  EXPECT_EQ(Sent(*open), std::string("Phyde\x02") + "/10.1.2.3/films/a.mp4");

  EXPECT_EQ(Sent(*BuildFileInfoRequest("")), std::string("Phyde\x01"));
  EXPECT_EQ(Sent(*BuildOpenRequest("")), std::string("Phyde\x02"));
}

TEST(Requests, PathEndsAtItsFirstNul) {
  EXPECT_EQ(Sent(*BuildOpenRequest(std::string_view("ab\0cd", 5))),
            std::string("Phyde\x02") + "ab");
}

TEST(Requests, PathOf253BytesFitsAndLongerIsRefused) {
  const std::string longest(253, 'p');
  const auto info = BuildFileInfoRequest(longest);
  ASSERT_TRUE(info);
  // 6 header bytes + 253 = 259.
  EXPECT_EQ(info->size, 259u);
  EXPECT_EQ(Sent(*info), std::string("Phyde\x01") + longest);
  ASSERT_TRUE(BuildOpenRequest(longest));
  EXPECT_EQ(BuildOpenRequest(longest)->size, 259u);

  EXPECT_FALSE(BuildFileInfoRequest(longest + "p"));
  EXPECT_FALSE(BuildOpenRequest(longest + "p"));
}

}  // namespace
}  // namespace halvic
