/*
 * Checks how numbers are written as text: fixed tables cover the edge cases, and 100000 random bit
 * patterns must read back unchanged. Both double tests hold to the same limits for plain notation.
 */
#include "core/common/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vantorick {
namespace {

TEST(NumberTextTest, DoublesFollowTheTextRule) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain notation runs from 1e-4 to 2^54, both included. 2^54 is written out in full, while 2^55
  // = 36028797018963968 becomes 3.602879701896397e+16, whose 16 digits still read back exactly.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {1234.0, "1234.0"},
      {2.5, "2.5"},
      {std::ldexp(1.0, 54), "18014398509481984.0"},
      {std::ldexp(1.0, 55), "3.602879701896397e+16"},
      {2.5e20, "2.5e+20"},
      {-2.5e20, "-2.5e+20"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(numberText(value), text) << value;
}

TEST(NumberTextTest, IntegersAndBooleansArePlain) {
  EXPECT_EQ(numberText(std::int64_t{-42}), "-42");
  EXPECT_EQ(numberText(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(booleanText(true), "true");
  EXPECT_EQ(booleanText(false), "false");
}

TEST(NumberTextTest, EveryFiniteDoubleReadsBackExactly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // Zero is skipped because it is written "0.0" although its magnitude lies below the plain
    // range tested further down.
    if (!std::isfinite(value) || value == 0) continue;
    const std::string text = numberText(value);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    // Comparing bytes leaves no room for rounding, and would catch a lost sign too.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    const double magnitude = std::fabs(value);
    const bool plain = magnitude >= 1e-4 && magnitude <= std::ldexp(1.0, 54);
    EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
    if (plain) {
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vantorick
