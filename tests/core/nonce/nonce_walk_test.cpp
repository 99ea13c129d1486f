/*
 * Steps through nonces at three levels: the bytes of one nonce, the range arithmetic of
 * NonceSpace, and NonceWalk, which hands out batches until a range is used up. Ranges are given by
 * their inclusive maximum, so the full 64-bit space needs no wider type. A walk runs from its
 * start to the maximum, wraps to 0 and takes what lay before the start; next then returns nothing.
 */
#include "core/nonce/nonce_walk.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/nonce/nonce_bytes.hpp"
#include "core/nonce/nonce_space.hpp"

namespace vantorick {
namespace {

TEST(NonceBytesTest, BigEndianAsHashedAndSent) {
  EXPECT_EQ(nonceBytes(0x0102030405060708ULL),
            (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(nonceBytes(~0ULL),
            (std::array<std::uint8_t, 8>{255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(nonceBytes(0x80), (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 0x80}));
}

// The argument is a width in bytes, and n bytes give 256^n - 1. Zero bytes still leave one offset,
// 0, while widths outside 0 to 8 give no value.
TEST(NonceSpaceTest, MaximumOffset) {
  EXPECT_EQ(NonceSpace::maximumOffset(9), std::nullopt);
  EXPECT_EQ(NonceSpace::maximumOffset(-1), std::nullopt);
  EXPECT_EQ(NonceSpace::maximumOffset(0), 0u);
  EXPECT_EQ(NonceSpace::maximumOffset(1), 255u);
  EXPECT_EQ(NonceSpace::maximumOffset(7), (1ULL << 56) - 1);
  EXPECT_EQ(NonceSpace::maximumOffset(8), 18446744073709551615ULL);
}

TEST(NonceSpaceTest, BatchSizeAndAdvanceStopAtTheEnd) {
  constexpr std::uint64_t kMax = ~0ULL;
  struct BatchCase {
    std::uint64_t offset, maximum;
    std::int64_t requested, expected;
  };
  // Both ends count: from 250 to 255 there are 6 offsets, so a request for 10 is cut to 6. An
  // offset past the maximum, or a request of zero or less, gives 0. The kMax rows guard against
  // overflow, as the 2^64 offsets left at 0 do not fit in 64 bits.
  const BatchCase batches[] = {
      {250, 255, 10, 6},  {256, 255, 10, 0},      {250, 255, 0, 0},
      {250, 255, -4, 0},  {255, 255, 10, 1},      {0, kMax, 1 << 20, 1 << 20},
      {kMax, kMax, 5, 1}, {kMax - 2, kMax, 5, 3}, {0, 0, 9, 1},
  };
  for (const auto& c : batches) {
    EXPECT_EQ(NonceSpace::batchSize(c.offset, c.maximum, c.requested), c.expected)
        << c.offset << " " << c.maximum << " " << c.requested;
  }
  struct AdvanceCase {
    std::uint64_t offset;
    std::int64_t count;
    std::uint64_t maximum;
    std::optional<std::uint64_t> expected;
  };
  // Landing exactly on the maximum is allowed (250 + 5 = 255), one further is not. A count below 1
  // also gives no value, and kMax + 1 must end the range rather than wrap to 0.
  const AdvanceCase advances[] = {
      {250, 5, 255, 255},           {250, 6, 255, std::nullopt}, {250, 0, 255, std::nullopt},
      {250, -1, 255, std::nullopt}, {kMax - 1, 1, kMax, kMax},   {kMax, 1, kMax, std::nullopt},
  };
  for (const auto& c : advances) {
    EXPECT_EQ(NonceSpace::advance(c.offset, c.count, c.maximum), c.expected)
        << c.offset << " " << c.count << " " << c.maximum;
  }
}

// Every offset exactly once, batches never crossing the end of the range.
TEST(NonceWalkTest, CoversTheRangeOnceFromAnyStart) {
  // From 156 by 16, the walk first takes the 100 offsets up to 255 as six full batches and one of
  // 4, then 0 to 155 as nine full batches and one of 12. A start of 1000 lies past the range and
  // is pulled back to 255.
  const struct {
    std::uint64_t maximum;
    std::uint64_t start;
    std::int64_t batch;
  } cases[] = {{255, 0, 16}, {255, 156, 16}, {255, 255, 7}, {255, 1000, 64}, {0, 0, 5}, {9, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maximum << " from " << c.start << " by " << c.batch);
    NonceWalk walk(c.maximum, c.start);
    std::vector<int> seen(c.maximum + 1, 0);
    std::vector<std::uint64_t> firsts;
    while (const auto batch = walk.next(c.batch)) {
      ASSERT_GE(batch->count, 1);
      ASSERT_LE(batch->count, c.batch);
      // Subtracting 1 gives the last offset of the batch, which may equal the maximum.
      ASSERT_LE(batch->offset + static_cast<std::uint64_t>(batch->count) - 1, c.maximum);
      firsts.push_back(batch->offset);
      for (std::int64_t i = 0; i < batch->count; ++i) ++seen[batch->offset + i];
    }
    EXPECT_TRUE(walk.exhausted());
    EXPECT_EQ(walk.taken(), c.maximum + 1);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
    EXPECT_EQ(firsts.front(), std::min(c.start, c.maximum));
  }
}

// Ten offsets remain from kMax - 9, so a request for 1000 returns 10 instead of running over the
// end. The next batch starts at 0, and taken() adds up both: 10 + 1000 = 1010.
TEST(NonceWalkTest, TheWholeEightByteSpaceWrapsAtItsEnd) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  NonceWalk walk(kMax, kMax - 9);
  const auto first = walk.next(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, kMax - 9);
  EXPECT_EQ(first->count, 10);
  const auto second = walk.next(1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, 0u);
  EXPECT_EQ(second->count, 1000);
  EXPECT_FALSE(walk.exhausted());
  EXPECT_EQ(walk.taken(), 1010u);
}

}  // namespace
}  // namespace vantorick
