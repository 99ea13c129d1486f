/*
 * Hands out batches of nonce offsets from a start point, wrapping once to 0, until the 128-bit
 * count of remaining offsets reaches zero.
 */
#include "core/nonce/nonce_walk.hpp"

#include <algorithm>
#include <limits>

#include "core/nonce/nonce_space.hpp"

namespace vantorick {

using U128 = unsigned __int128;

NonceWalk::NonceWalk(std::uint64_t maximum, std::uint64_t start)
    : maximum_(maximum),
      start_(std::min(start, maximum)),
      offset_(start_),
      remaining_(static_cast<U128>(maximum) + 1) {}

// Capping the request by remaining_ stops the wrapped part just before the start. With maximum 9,
// start 7 and requests of 4, the batches are 7-9, 0-3 and 4-6. A null from advance means the end
// was reached, so the walk goes on from 0.
std::optional<NonceWalk::Batch> NonceWalk::next(std::int64_t requested) {
  if (remaining_ == 0 || requested < 1) return std::nullopt;
  // Up to the end of the range as a walk without wrapping would go; then on from 0.
  const std::int64_t count = NonceSpace::batchSize(
      offset_, maximum_,
      static_cast<std::int64_t>(std::min(static_cast<U128>(requested), remaining_)));
  const Batch batch{offset_, count};
  remaining_ -= static_cast<U128>(count);
  taken_ += static_cast<U128>(count);
  offset_ = NonceSpace::advance(offset_, count, maximum_).value_or(0);
  return batch;
}

std::uint64_t NonceWalk::taken() const {
  return taken_ > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(taken_);
}

}  // namespace vantorick
