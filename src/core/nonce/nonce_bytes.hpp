#pragma once

#include <array>
#include <cstdint>

namespace vantorick {

// A nonce's 8 big-endian bytes, as they are hashed and sent.
constexpr std::array<std::uint8_t, 8> nonceBytes(std::uint64_t nonce) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(nonce & 0xff);
    nonce >>= 8;
  }
  return bytes;
}

}  // namespace vantorick
