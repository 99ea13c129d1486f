#include "cli/mining/job_nonce_range.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vantorick {
namespace {

ErgoStratumJob job(Bytes prefix, std::int64_t extraNonce2Size, std::uint8_t message = 1) {
  ErgoStratumJob j;
  j.height = 614400;
  j.message = Bytes(32, message);
  j.extraNoncePrefix = std::move(prefix);
  j.extraNonce2Size = extraNonce2Size;
  return j;
}

// Every nonce a walk hands out, batch by batch.
std::vector<std::uint64_t> walkAll(JobNonceRange& range, std::int64_t batch) {
  std::vector<std::uint64_t> nonces;
  while (const auto next = range.next(batch)) {
    for (std::int64_t i = 0; i < next->count; ++i) nonces.push_back(next->firstNonce + i);
  }
  return nonces;
}

TEST(JobNonceRange, OnlyEightByteLayoutsWithAValidExtranonce2SizeAreMined) {
  const struct {
    std::size_t prefixBytes;
    std::int64_t extraNonce2Size;
    std::optional<std::string> error;
  } cases[] = {
      {4, 4, std::nullopt},
      {8, 0, std::nullopt},
      {0, 8, std::nullopt},
      {3, 4, "pool extranonce layout is not 8 bytes"},
      {4, 5, "pool extranonce layout is not 8 bytes"},
      {9, -1, "pool extranonce2 size is outside 0...8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prefixBytes << "+" << c.extraNonce2Size);
    EXPECT_EQ(JobNonceRange::layoutError(job(Bytes(c.prefixBytes, 0xab), c.extraNonce2Size)),
              c.error);
  }
}

// The devices of a rig walk disjoint shares that cover the range together, each nonce
// beginning with the pool's prefix, each walk from its own start around to it again.
TEST(JobNonceRange, TheDevicesOfARigCoverTheRangeOnceUnderThePrefix) {
  const Bytes prefix{1, 2, 3, 4, 5, 6, 7};
  for (const int devices : {1, 3}) {
    SCOPED_TRACE(devices);
    std::set<std::uint64_t> all;
    std::size_t total = 0;
    for (int slot = 0; slot < devices; ++slot) {
      JobNonceRange range(slot, devices, [](std::uint64_t maximum) { return maximum / 2; });
      ASSERT_TRUE(range.enter(job(prefix, 1)));
      const auto nonces = walkAll(range, 16);
      EXPECT_TRUE(range.exhausted());
      EXPECT_EQ(range.taken(), nonces.size());
      for (const auto nonce : nonces) EXPECT_EQ(nonce >> 8, 0x01020304050607u);
      total += nonces.size();
      all.insert(nonces.begin(), nonces.end());
    }
    EXPECT_EQ(total, 256u);
    EXPECT_EQ(all.size(), 256u);
  }
}

// The same work again goes on where its walk stopped; other work starts a walk of its own.
// Exhaustion is announced once per walk.
TEST(JobNonceRange, TheSameWorkAgainGoesOnWhereItsWalkStopped) {
  std::vector<std::uint64_t> starts;
  JobNonceRange range(0, 1, [&starts](std::uint64_t maximum) {
    starts.push_back(maximum);
    return std::uint64_t{0};
  });
  const Bytes prefix{9, 9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(range.enter(job(prefix, 1)));
  EXPECT_EQ(range.next(100)->firstNonce & 0xff, 0u);
  ASSERT_TRUE(range.enter(job(prefix, 1)));  // a new difficulty, say
  EXPECT_EQ(range.next(100)->firstNonce & 0xff, 100u);
  EXPECT_EQ(walkAll(range, 100).size(), 56u);
  EXPECT_TRUE(range.announceExhaustion());
  EXPECT_FALSE(range.announceExhaustion());
  ASSERT_TRUE(range.enter(job(prefix, 1)));
  EXPECT_TRUE(range.exhausted());
  EXPECT_FALSE(range.announceExhaustion());
  ASSERT_TRUE(range.enter(job(prefix, 1, /*message=*/2)));
  EXPECT_FALSE(range.exhausted());
  EXPECT_EQ(range.next(1)->firstNonce & 0xff, 0u);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{255, 255}));
}

// A prefix of all 8 bytes leaves one nonce: the first device's, none for the others.
TEST(JobNonceRange, ASingleNonceBelongsToTheFirstDeviceOfARig) {
  const Bytes prefix{1, 2, 3, 4, 5, 6, 7, 8};
  JobNonceRange first(0, 2, {});
  JobNonceRange second(1, 2, {});
  ASSERT_TRUE(first.enter(job(prefix, 0)));
  EXPECT_FALSE(second.enter(job(prefix, 0)));
  EXPECT_EQ(walkAll(first, 64), (std::vector<std::uint64_t>{0x0102030405060708u}));
}

}  // namespace
}  // namespace vantorick
