#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantorick {

// Unkeyed Blake2b (RFC 7693) with a 32-byte digest.
struct Blake2b256 {
  using Digest = std::array<std::uint8_t, 32>;
  static Digest hash(std::span<const std::uint8_t> input);
};

}  // namespace vantorick
