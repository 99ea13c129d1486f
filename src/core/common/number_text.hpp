#pragma once

#include <cstdint>
#include <string>

namespace vantorick {

// Numbers as event fields and metrics write them: integers in plain decimal; a double as the
// shortest text that reads back to it, plainly (with at least one decimal) from 0.0001 to
// 2^54, otherwise with an exponent (1e-05, 2.5e+20); inf, -inf and nan; ±0 as 0.0 and -0.0.
std::string numberText(double value);
std::string numberText(std::int64_t value);
std::string numberText(std::uint64_t value);
inline std::string numberText(int value) {
  return numberText(static_cast<std::int64_t>(value));
}
std::string booleanText(bool value);

// A finite value, or the fallback: non-finite numbers never enter the statistics.
inline double finiteOr(double value, double fallback = 0) {
  return value - value == 0 ? value : fallback;
}

}  // namespace vantorick
