/*
 * Computes range limits, batch lengths and next positions for a walk over nonce offsets, without
 * letting a 64-bit value wrap.
 */
#include "core/nonce/nonce_space.hpp"

#include <algorithm>

namespace vantorick {

namespace NonceSpace {

std::optional<std::uint64_t> maximumOffset(std::int64_t variableBytes) {
  if (variableBytes < 0 || variableBytes > 8) return std::nullopt;
  // Shifting a 64-bit value by 64 bits is undefined, so the full width is its own case.
  if (variableBytes == 8) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (8 * variableBytes)) - 1;
}

std::int64_t batchSize(std::uint64_t offset, std::uint64_t maximumOffset, std::int64_t requested) {
  if (requested <= 0 || offset > maximumOffset) return 0;
  const std::uint64_t room = maximumOffset - offset;  // count - 1 of what is left
  // Both sides are one less than a count, so a full 2^64 range cannot overflow. From offset 250 of
  // 255, a request for 10 returns 6.
  if (room >= static_cast<std::uint64_t>(requested) - 1) return requested;
  return static_cast<std::int64_t>(room + 1);
}

std::optional<std::uint64_t> advance(std::uint64_t offset, std::int64_t count,
                                     std::uint64_t maximumOffset) {
  if (count <= 0) return std::nullopt;
  std::uint64_t next = 0;
  if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(count), &next)) {
    return std::nullopt;
  }
  if (next > maximumOffset) return std::nullopt;
  return next;
}

}  // namespace NonceSpace

}  // namespace vantorick
