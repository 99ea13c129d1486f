#include "core/pow/candidate_check.hpp"

#include <gtest/gtest.h>

#include "core/pow/autolykos.hpp"
#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

// The worked case: this nonce's hit at height 614400.
const Bytes kMessage =
    *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
constexpr std::uint64_t kNonce = 0x3105;
const UInt256 kHit = UInt256::fromBigEndian(
    *bytesFromHex("0002fcb113fe65e5754959872dfdbffea0489bf830beb4961ddc0e9e66a1412a"));

UInt256 plusOne(UInt256 value) {
  value.add(UInt256::fromUInt64(1));
  return value;
}

// A candidate counts only when the CPU's hit is strictly below the target.
TEST(CandidateCheck, TheCPUReferenceConfirmsOnlyHitsBelowTheTarget) {
  struct Case {
    const char* name;
    UInt256 target;
    bool confirmed;
  };
  const Case cases[] = {
      {"one above the hit", plusOne(kHit), true},
      {"the hit itself", kHit, false},
      {"far below", UInt256::fromUInt64(1), false},
      {"the largest", UInt256::max(), true},
  };
  const CandidateCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateVerdict verdict = check(kMessage, kNonce, 614400, std::nullopt, c.target);
    EXPECT_EQ(verdict.hit, kHit);
    EXPECT_EQ(verdict.confirmed, c.confirmed);
  }
}

// A given table size reaches the reference, as the loop's small test tables need.
TEST(CandidateCheck, ATableSizeReplacesTheHeightsOwn) {
  const CandidateCheck check;
  const Bytes nonce = *bytesFromHex("0000000000003105");
  EXPECT_EQ(check(kMessage, kNonce, 614400, 4096, UInt256::max()).hit,
            AutolykosV2::hit(kMessage, nonce, 614400, 4096));
  EXPECT_NE(check(kMessage, kNonce, 614400, 4096, UInt256::max()).hit, kHit);
}

// A planted reference sees the nonce as its 8 big-endian bytes and decides the verdict.
TEST(CandidateCheck, APlantedReferenceIsAskedInsteadOfTheCPUs) {
  Bytes seenNonce;
  std::optional<std::int64_t> seenTableSize;
  const CandidateCheck check([&](std::span<const std::uint8_t>, std::span<const std::uint8_t> n,
                                 std::int64_t height, std::optional<std::int64_t> tableSize) {
    seenNonce.assign(n.begin(), n.end());
    seenTableSize = tableSize;
    return UInt256::fromUInt64(static_cast<std::uint64_t>(height));
  });
  const auto verdict = check(kMessage, 0x0102030405060708, 7, 64, UInt256::fromUInt64(8));
  EXPECT_EQ(hex(seenNonce), "0102030405060708");
  EXPECT_EQ(seenTableSize, 64);
  EXPECT_EQ(verdict.hit, UInt256::fromUInt64(7));
  EXPECT_TRUE(verdict.confirmed);
  EXPECT_FALSE(check(kMessage, 1, 8, 64, UInt256::fromUInt64(8)).confirmed);
}

}  // namespace
}  // namespace vantorick
