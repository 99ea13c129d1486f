#include "cli/mining/nonce_walk.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vantorick {
namespace {

// Every offset exactly once, batches never crossing the end of the range.
TEST(NonceWalkTest, CoversTheRangeOnceFromAnyStart) {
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
