#pragma once

#include <optional>
#include <string_view>

#include "core/common/enum_text.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick {

// How a pool's difficulty turns its job target `b` into the share target.
//  multiply: the pool accepts a hit below b x D (it sends b and D apart);
//  ignore:   the notify's b is already the share target (D is informational or always 1);
//  automatic: multiply, until the pool shows that it checks against b alone.
enum class DifficultyRule { automatic, multiply, ignore };

template <>
struct EnumCases<DifficultyRule> {
  static constexpr std::array<std::pair<DifficultyRule, std::string_view>, 3> all{{
      {DifficultyRule::automatic, "auto"},
      {DifficultyRule::multiply, "multiply"},
      {DifficultyRule::ignore, "ignore"},
  }};
};

struct ShareTarget {
  UInt256 value;
  bool clamped = false;  // b x D reached 2^256 and was cut to 2^256 - 1
};

// b x D, rounded down and then lowered by 2^-52 of itself, so that a difficulty read from
// decimal text into a double can never make the target larger than the pool's own. D must be
// finite and positive.
ShareTarget multiplyTarget(const UInt256& b, double difficulty);

// A decimal job target too large for 256 bits, clamped; nothing for any other text.
std::optional<UInt256> clampedDecimalTarget(std::string_view text);

}  // namespace vantorick
