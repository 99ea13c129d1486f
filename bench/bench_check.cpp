/*
 * Computes on the CPU what a search should find, one nonce at a time, and records for the whole
 * process whether a benchmark reported a wrong result. The reference functions turn each nonce
 * into the same eight bytes before hashing, so their answers agree with each other. Height and
 * table size come from the caller and must be those the checked kernel ran with, or correct
 * results will compare as different.
 */
#include "bench_check.hpp"

#include <algorithm>
#include <atomic>

#include "core/pow/autolykos.hpp"
#include "core/pow/blake2b256.hpp"

namespace vantorick::bench {

namespace {

std::atomic<bool> failed = false;

std::vector<std::uint8_t> nonceBytes(std::uint64_t nonce) {
  std::vector<std::uint8_t> bytes(8);
  // Most significant byte first: the shift runs from 56 down to 0, so nonce 258 becomes 0, 0, 0,
  // 0, 0, 0, 1, 2.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  return bytes;
}

}  // namespace

void fail(benchmark::State& state, const std::string& message) {
  failed = true;
  // SkipWithError does not leave the calling function, so callers return right after fail.
  state.SkipWithError(("FAILED: " + message).c_str());
}

bool anyFailed() {
  return failed;
}

std::vector<std::uint64_t> referenceCandidates(std::span<const std::uint8_t> message,
                                               const UInt256& target, std::uint64_t base,
                                               std::uint64_t count, std::int64_t height,
                                               std::int64_t tableSize) {
  std::vector<std::uint64_t> found;
  for (std::uint64_t nonce = base; nonce < base + count; ++nonce) {
    if (AutolykosV2::hit(message, nonceBytes(nonce), height, tableSize) < target) {
      found.push_back(nonce);
    }
  }
  return found;
}

UInt256 referenceSum(std::span<const std::uint8_t> message, std::uint64_t nonce,
                     std::int64_t height, std::int64_t tableSize) {
  std::vector<std::uint8_t> input(message.begin(), message.end());
  const auto nb = nonceBytes(nonce);
  input.insert(input.end(), nb.begin(), nb.end());
  const auto h = Blake2b256::hash(input);
  std::uint64_t tail = 0;
  // The last eight digest bytes, read big-endian, pick the first element modulo the table size.
  for (int i = 24; i < 32; ++i) tail = tail << 8 | h[i];
  const auto first = static_cast<std::int64_t>(tail % static_cast<std::uint64_t>(tableSize));
  const auto element = AutolykosV2::datasetElement(first, height).bigEndianBytes();
  // The element's most significant byte is dropped, so the seed is 31 element bytes followed by
  // the message and the nonce.
  std::vector<std::uint8_t> seed(element.begin() + 1, element.end());
  seed.insert(seed.end(), input.begin(), input.end());
  UInt256 sum;
  for (const auto index : AutolykosV2::indexes(seed, tableSize)) {
    sum.add(AutolykosV2::datasetElement(index, height));
  }
  return sum;
}

UInt256 medianHitTarget(std::span<const std::uint8_t> message, std::uint64_t base,
                        std::uint64_t count, std::int64_t height, std::int64_t tableSize) {
  std::vector<UInt256> hits;
  for (std::uint64_t nonce = base; nonce < base + count; ++nonce) {
    hits.push_back(AutolykosV2::hit(message, nonceBytes(nonce), height, tableSize));
  }
  std::sort(hits.begin(), hits.end());
  // For 48 distinct hits this is index 24, leaving 24 strictly below it. The count must be at
  // least 1.
  return hits[hits.size() / 2];
}

}  // namespace vantorick::bench
