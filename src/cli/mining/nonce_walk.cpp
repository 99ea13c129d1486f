/*
 * Hands out consecutive nonce ranges that cover 0 to maximum_ exactly once, beginning at start_
 * and wrapping to 0.
 */
#include "cli/mining/nonce_walk.hpp"

#include <algorithm>
#include <limits>

namespace vantorick {

using U128 = unsigned __int128;

// The count is one more than maximum: a full 64-bit range holds 2^64 nonces, which needs the
// 128-bit type.
NonceWalk::NonceWalk(std::uint64_t maximum, std::uint64_t start)
    : maximum_(maximum),
      start_(std::min(start, maximum)),
      offset_(start_),
      remaining_(static_cast<U128>(maximum) + 1) {}

std::optional<NonceWalk::Batch> NonceWalk::next(std::int64_t requested) {
  if (remaining_ == 0 || requested < 1) return std::nullopt;
  // No batch spans the wrap: with maximum 9 and start 7, requests for 5 yield 7-9, 0-4, 5-6, then
  // nullopt.
  const U128 toEnd = static_cast<U128>(maximum_) - offset_ + 1;
  const U128 count = std::min({static_cast<U128>(requested), remaining_, toEnd});
  const Batch batch{offset_, static_cast<std::int64_t>(count)};
  remaining_ -= count;
  taken_ += count;
  const U128 after = static_cast<U128>(offset_) + count;
  offset_ = after > maximum_ ? 0 : static_cast<std::uint64_t>(after);
  return batch;
}

std::uint64_t NonceWalk::taken() const {
  return taken_ > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(taken_);
}

}  // namespace vantorick
