// The helpers every layer shares: ASCII lower case (locale-independent) and the back-off.
#include <gtest/gtest.h>

#include "core/common/backoff.hpp"
#include "core/common/text.hpp"

namespace vantorick {
namespace {

TEST(CommonHelpers, AsciiLowerTouchesAsciiLettersOnly) {
  EXPECT_EQ(asciiLower("Stratum+TCP"), "stratum+tcp");
  EXPECT_EQ(asciiLower("Low-Difficulty SHARE 23"), "low-difficulty share 23");
  // Bytes beyond ASCII (UTF-8 here) pass through unchanged.
  EXPECT_EQ(asciiLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(asciiLower(""), "");
}

TEST(CommonHelpers, ExponentialBackoffDoublesUpToItsLimit) {
  const struct {
    double first;
    std::int64_t attempt;
    double limit;
    double expected;
  } cases[] = {
      {1, 0, 30, 1},     {1, 1, 30, 2},   {1, 4, 30, 16},   {1, 5, 30, 30},
      {1, 1000, 30, 30}, {5, 0, 300, 5},  {5, 5, 300, 160}, {5, 6, 300, 300},
      {0.25, 1, 4, 0.5}, {0.25, 4, 4, 4}, {1, -3, 30, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exponentialBackoff(c.first, c.attempt, c.limit), c.expected)
        << c.first << " " << c.attempt << " " << c.limit;
  }
}

}  // namespace
}  // namespace vantorick
