#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vantorick {

// The wait before retry number `attempt` (from 0) of an exponential back-off: `first`, doubling
// with each attempt, never above `limit`.
inline double exponentialBackoff(double first, std::int64_t attempt, double limit) {
  const auto exponent = static_cast<double>(std::clamp<std::int64_t>(attempt, 0, 62));
  return std::min(first * std::exp2(exponent), limit);
}

}  // namespace vantorick
