/*
 * Splits the nonce space that extranonce1 leaves free among devices through nonceShare and checks
 * the result by arithmetic, by counting owners and by walking. A share is a first offset plus an
 * inclusive maximumOffset, so even the full space of 2^64 nonces is described by 64-bit fields.
 * The walking test feeds each maximumOffset to a NonceWalk and maps its batches back into the
 * whole space. Literal shares and the exact messages for bad arguments pin down the edges.
 */
#include "core/nonce/nonce_partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/nonce/nonce_walk.hpp"

namespace vantorick {
namespace {

using U128 = unsigned __int128;

// Every device count and extranonce1 size: in device order the shares follow each other
// without gap or overlap from 0 to the end of the owned space, and sizes differ by at most 1.
TEST(NoncePartitionTest, SharesAreDisjointAndCoverTheOwnedSpace) {
  for (int extranonce1 = 0; extranonce1 <= 7; ++extranonce1) {
    // With extranonce1 = 0 the space holds 2^64 offsets, one more than a 64-bit integer can count,
    // hence the 128-bit sums; at 7 it is only 256.
    const U128 total = U128{1} << (8 * (8 - extranonce1));
    for (int devices = 1; devices <= kMaximumPartitionDevices; ++devices) {
      SCOPED_TRACE(testing::Message() << "E=" << extranonce1 << " N=" << devices);
      U128 next = 0;
      U128 smallest = total;
      U128 largest = 0;
      for (int device = 0; device < devices; ++device) {
        const NonceShare share = nonceShare(extranonce1, devices, device);
        ASSERT_EQ(static_cast<U128>(share.first), next) << "device " << device;
        ASSERT_GE(share.count(), 1u);
        smallest = std::min(smallest, share.count());
        largest = std::max(largest, share.count());
        next += share.count();
      }
      EXPECT_TRUE(next == total);
      EXPECT_LE(static_cast<std::uint64_t>(largest - smallest), 1u);
    }
  }
}

// The small spaces offset by offset: each offset owned by exactly one device.
TEST(NoncePartitionTest, EveryOffsetOfASmallSpaceHasOneOwner) {
  // Only the two smallest spaces, 65536 and 256 offsets, because the test keeps a counter for
  // every offset.
  for (const int extranonce1 : {6, 7}) {
    const std::size_t total = std::size_t{1} << (8 * (8 - extranonce1));
    for (int devices = 1; devices <= kMaximumPartitionDevices; ++devices) {
      std::vector<int> owners(total, 0);
      for (int device = 0; device < devices; ++device) {
        const NonceShare share = nonceShare(extranonce1, devices, device);
        // Checked before the loop below, which would otherwise write past the end of owners.
        ASSERT_LT(share.first + share.maximumOffset, total);
        for (std::uint64_t o = 0; o <= share.maximumOffset; ++o) ++owners[share.first + o];
      }
      // Counting the entries equal to 1 catches both faults at once: a gap leaves a 0, an overlap
      // a 2 or more.
      EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), static_cast<long>(total))
          << "E=" << extranonce1 << " N=" << devices;
    }
  }
}

// Each device walks its own share as the loop walks a job (from any start, in batches): the
// devices together take every offset of the space once.
TEST(NoncePartitionTest, WalksOverTheSharesTakeEveryOffsetOnce) {
  constexpr int kExtranonce1 = 7;
  for (const int devices : {3, 5, 16}) {
    std::vector<int> taken(256, 0);
    for (int device = 0; device < devices; ++device) {
      const NonceShare share = nonceShare(kExtranonce1, devices, device);
      // The start differs by device and may lie past the share: with 16 devices each share ends at
      // offset 15, so device 3 asks for 21 and its walk begins at 15 instead.
      NonceWalk walk(share.maximumOffset, 7 * static_cast<std::uint64_t>(device));
      while (const auto batch = walk.next(4)) {
        for (std::int64_t i = 0; i < batch->count; ++i) {
          // Batch offsets count from the start of the share, so share.offset must shift them into
          // the whole space; at() throws if one lands beyond 255.
          ++taken.at(share.offset(batch->offset + static_cast<std::uint64_t>(i)));
        }
      }
    }
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), 256) << devices;
  }
}

TEST(NoncePartitionTest, KnownShares) {
  // Each share is written as {first, maximumOffset}. For example, device 15 of 16 starts at 15 *
  // 16 = 240 and its maximumOffset of 15 takes it to 255, the last offset.
  const struct {
    int extranonce1, devices, device;
    NonceShare share;
  } cases[] = {
      {0, 1, 0, {0, ~std::uint64_t{0}}},
      {0, 2, 1, {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1}},
      {7, 3, 0, {0, 85}},  // 256 = 86 + 85 + 85
      {7, 3, 1, {86, 84}},
      {7, 3, 2, {171, 84}},
      {7, 16, 15, {240, 15}},
      {4, 1, 0, {0, 0xffffffff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nonceShare(c.extranonce1, c.devices, c.device), c.share)
        << "E=" << c.extranonce1 << " N=" << c.devices << " i=" << c.device;
  }
}

TEST(NoncePartitionTest, RejectsWhatCannotBeSplit) {
  // Values lie just outside each limit. A device number equal to the device count is refused,
  // since devices count from 0.
  const struct {
    int extranonce1, devices, device;
    const char* message;
  } cases[] = {
      {8, 1, 0, "extranonce1 of 8 bytes leaves no nonce bytes to split (0...7 allowed)"},
      {-1, 1, 0, "extranonce1 of -1 bytes leaves no nonce bytes to split (0...7 allowed)"},
      {0, 0, 0, "cannot split nonces among 0 devices (1...16)"},
      {0, 17, 0, "cannot split nonces among 17 devices (1...16)"},
      {0, 4, 4, "device 4 is not one of 4"},
      {0, 4, -1, "device -1 is not one of 4"},
  };
  for (const auto& c : cases) {
    try {
      nonceShare(c.extranonce1, c.devices, c.device);
      // Reached only when nonceShare returned normally.
      ADD_FAILURE() << c.message;
    } catch (const NoncePartitionError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace vantorick
