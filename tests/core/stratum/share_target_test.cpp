#include "core/stratum/share_target.hpp"

#include <gtest/gtest.h>

namespace vantorick {
namespace {

UInt256 decimal(const std::string& text) {
  return UInt256::fromEncoded(text).value();
}

// value / divisor, rounded down, by long division over the limbs.
UInt256 divided(const UInt256& value, std::uint32_t divisor) {
  UInt256::Limbs limbs = value.limbs();
  std::uint64_t remainder = 0;
  for (auto& limb : limbs) {
    const std::uint64_t current = remainder << 32 | limb;
    limb = static_cast<std::uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  return UInt256(limbs);
}

UInt256 shiftedRight(const UInt256& value, int bits) {
  UInt256 out = value;
  for (int i = 0; i < bits; ++i) out = divided(out, 2);
  return out;
}

// The network's b at about 2^232, and the share targets of the usual pool difficulties.
const UInt256 kB = decimal("28948022309329048855892746252171976963317496166410141009864396001");

TEST(ShareTargetTest, ExactProductsForWholeNumbersAndPowersOfTwo) {
  const struct {
    double difficulty;
    UInt256 expected;
  } cases[] = {
      {1, kB},
      {2,
       [] {
         UInt256 twice = kB;
         twice.add(kB);
         return twice;
       }()},
      {0.5, divided(kB, 2)},
      {0.25, divided(kB, 4)},
      {1024,
       [] {
         UInt256 v = kB;
         for (int i = 0; i < 10; ++i) v.add(v);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.difficulty);
    const auto target = multiplyTarget(kB, c.difficulty);
    EXPECT_EQ(target.value, c.expected);
    EXPECT_FALSE(target.clamped);
  }
}

// 0.001 has no exact double: the target must not exceed the pool's floor(b / 1000) and may
// fall short of it by no more than 2^-50 of it.
TEST(ShareTargetTest, DecimalFractionsNeverExceedThePoolsTarget) {
  for (const std::uint32_t divisor : {3u, 10u, 1000u, 1000000u}) {
    SCOPED_TRACE(divisor);
    const UInt256 exact = divided(kB, divisor);
    const UInt256 target = multiplyTarget(kB, 1.0 / divisor).value;
    EXPECT_LE(target, exact);
    UInt256 slack = target;
    slack.add(shiftedRight(exact, 50));
    EXPECT_GE(slack, exact);
  }
}

TEST(ShareTargetTest, ProductsBeyond256BitsAreClamped) {
  for (const double difficulty : {1e30, 1e300, 4.0}) {
    SCOPED_TRACE(difficulty);
    const UInt256 big = decimal(
        "57896044618658097711785492504343953926634992332820282019728792003956564819968");  // 2^255
    const auto target = multiplyTarget(big, difficulty);
    EXPECT_EQ(target.value, UInt256::max());
    EXPECT_TRUE(target.clamped);
  }
  EXPECT_FALSE(multiplyTarget(kB, 1e10).clamped);
}

TEST(ShareTargetTest, OnlyDecimalTextBeyond256BitsIsClamped) {
  EXPECT_EQ(clampedDecimalTarget(std::string(80, '9')), UInt256::max());
  EXPECT_FALSE(clampedDecimalTarget("255"));                 // fits: no clamping needed
  EXPECT_FALSE(clampedDecimalTarget(std::string(80, 'f')));  // hexadecimal
  EXPECT_FALSE(clampedDecimalTarget(""));
  EXPECT_FALSE(clampedDecimalTarget("-1"));
}

}  // namespace
}  // namespace vantorick
