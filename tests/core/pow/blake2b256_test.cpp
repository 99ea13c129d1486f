/*
 * Compares the hash with two outside references: fixed digests for the empty input and "abc", and
 * libsodium's generic hash over pseudo-random data. The random generators have fixed seeds, so a
 * failing length or round fails again on the next run. Both libsodium tests initialise the library
 * before they ask it for a digest.
 */
#include "core/pow/blake2b256.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

Blake2b256::Digest sodiumDigest(std::span<const std::uint8_t> input) {
  Blake2b256::Digest digest;
  // The null key of length 0 selects unkeyed hashing. The output size is itself a BLAKE2b
  // parameter, so this is not a longer digest cut short.
  crypto_generichash(digest.data(), digest.size(), input.data(), input.size(), nullptr, 0);
  return digest;
}

Bytes randomBytes(std::size_t size, std::mt19937_64& rng) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

TEST(Blake2b256Test, PublishedVectors) {
  EXPECT_EQ(hex(Blake2b256::hash({})),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  const std::string abc = "abc";
  EXPECT_EQ(hex(Blake2b256::hash(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Every length across the block boundaries, against an independent implementation.
TEST(Blake2b256Test, MatchesLibsodiumOnEveryLengthUpTo1100) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(7);
  const Bytes data = randomBytes(1101, rng);
  for (std::size_t length = 0; length <= 1100; ++length) {
    const std::span input(data.data(), length);
    ASSERT_EQ(Blake2b256::hash(input), sodiumDigest(input)) << "length " << length;
  }
}

TEST(Blake2b256Test, MatchesLibsodiumOnDatasetSizedInputs) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 16; ++round) {
    // 8200 is 64 blocks of 128 bytes plus 8, so the last block is partial.
    const Bytes data = randomBytes(8200, rng);
    ASSERT_EQ(Blake2b256::hash(data), sodiumDigest(data)) << "round " << round;
  }
  // Unaligned start: the hash must not assume aligned input.
  const Bytes data = randomBytes(8201, rng);
  const std::span shifted(data.data() + 1, 8200);
  EXPECT_EQ(Blake2b256::hash(shifted), sodiumDigest(shifted));
}

}  // namespace
}  // namespace vantorick
