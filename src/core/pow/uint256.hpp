#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorick {

// 256-bit unsigned integer as eight 32-bit limbs, most significant limb first.
class UInt256 {
 public:
  using Limbs = std::array<std::uint32_t, 8>;

  constexpr UInt256() = default;
  constexpr explicit UInt256(const Limbs& limbs) : limbs_(limbs) {}

  static constexpr UInt256 zero() { return UInt256(); }
  static constexpr UInt256 max() { return UInt256(Limbs{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}); }
  static constexpr UInt256 fromUInt64(std::uint64_t value) {
    return UInt256(Limbs{0, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(value >> 32),
                         static_cast<std::uint32_t>(value)});
  }

  // At most 32 bytes, right-aligned; more is a programming error.
  static UInt256 fromBigEndian(std::span<const std::uint8_t> bytes);

  // Decimal, or hexadecimal when the text starts with "0x" or holds a letter a-f.
  static std::optional<UInt256> fromEncoded(std::string_view text);

  const Limbs& limbs() const { return limbs_; }
  void setLimbs(const Limbs& limbs) { limbs_ = limbs; }

  std::array<std::uint8_t, 32> bigEndianBytes() const;
  std::string hex() const;

  // Addition modulo 2^256.
  void add(const UInt256& other);

  friend constexpr bool operator==(const UInt256&, const UInt256&) = default;
  friend constexpr std::strong_ordering operator<=>(const UInt256& a, const UInt256& b) {
    return a.limbs_ <=> b.limbs_;
  }

 private:
  Limbs limbs_{};
};

// JSON form: {"limbs": [eight unsigned integers, most significant first]}.
void to_json(nlohmann::json& json, const UInt256& value);
void from_json(const nlohmann::json& json, UInt256& value);

}  // namespace vantorick
