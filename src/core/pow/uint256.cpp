/*
 * Converts 256-bit values to and from bytes, text and JSON, and adds them. Limb 0 is the most
 * significant, so byte conversions run forward while arithmetic runs from limb 7 down to limb 0 to
 * carry upwards. Malformed text gives an empty optional, whereas malformed JSON throws and leaves
 * the destination as it was.
 */
#include "core/pow/uint256.hpp"

#include <cassert>
#include <nlohmann/json.hpp>

#include "core/common/bytes.hpp"

namespace vantorick {

UInt256 UInt256::fromBigEndian(std::span<const std::uint8_t> bytes) {
  // The copy below computes its start from this size, so callers must keep to the limit.
  assert(bytes.size() <= 32);
  std::array<std::uint8_t, 32> padded{};
  // Short input fills the low end: the single byte 5 becomes the value 5.
  std::copy(bytes.begin(), bytes.end(), padded.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  Limbs limbs{};
  for (std::size_t i = 0; i < 8; ++i) {
    limbs[i] = std::uint32_t{padded[4 * i]} << 24 | std::uint32_t{padded[4 * i + 1]} << 16 |
               std::uint32_t{padded[4 * i + 2]} << 8 | std::uint32_t{padded[4 * i + 3]};
  }
  return UInt256(limbs);
}

std::optional<UInt256> UInt256::fromEncoded(std::string_view text) {
  bool hexRoute = text.starts_with("0x");
  for (char c : text) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // One such letter anywhere makes the whole text hexadecimal. Digits alone stay decimal, so
    // "10" is ten and "0x10" is sixteen.
    if (lower >= 'a' && lower <= 'f') hexRoute = true;
  }
  if (hexRoute) {
    if (text.starts_with("0x")) text.remove_prefix(2);
    const auto bytes = bytesFromHex(text);
    if (!bytes || bytes->size() > 32) return std::nullopt;
    return fromBigEndian(*bytes);
  }
  if (text.empty()) return std::nullopt;
  Limbs limbs{};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t carry = static_cast<std::uint64_t>(c - '0');
    for (std::size_t i = 8; i-- > 0;) {
      // Multiplies the value so far by ten and adds the digit. The product of a 32-bit limb and 10
      // plus the carry fits easily in 64 bits.
      const std::uint64_t product = std::uint64_t{limbs[i]} * 10 + carry;
      limbs[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    // A carry out of limb 0 means the number has reached 2^256; it is refused, not wrapped.
    if (carry != 0) return std::nullopt;
  }
  return UInt256(limbs);
}

std::array<std::uint8_t, 32> UInt256::bigEndianBytes() const {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[4 * i] = static_cast<std::uint8_t>(limbs_[i] >> 24);
    bytes[4 * i + 1] = static_cast<std::uint8_t>(limbs_[i] >> 16);
    bytes[4 * i + 2] = static_cast<std::uint8_t>(limbs_[i] >> 8);
    bytes[4 * i + 3] = static_cast<std::uint8_t>(limbs_[i]);
  }
  return bytes;
}

std::string UInt256::hex() const {
  return vantorick::hex(bigEndianBytes());
}

void UInt256::add(const UInt256& other) {
  std::uint64_t carry = 0;
  for (std::size_t i = 8; i-- > 0;) {
    // Two limbs and a carry of 1 reach at most 2^33 - 1, so the carry is 0 or 1. Adding 1 to a
    // lowest limb of 0xffffffff leaves 0 there and carries 1 into limb 6. Each limb is read before
    // it is written, so a value can be added to itself.
    const std::uint64_t sum = std::uint64_t{limbs_[i]} + other.limbs_[i] + carry;
    limbs_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
}

void to_json(nlohmann::json& json, const UInt256& value) {
  json = nlohmann::json{{"limbs", value.limbs()}};
}

void from_json(const nlohmann::json& json, UInt256& value) {
  // Throws the library's own exception when the key is missing.
  const auto& limbs = json.at("limbs");
  if (!limbs.is_array() || limbs.size() != 8) {
    throw nlohmann::json::other_error::create(501, "limbs: UInt256 requires exactly eight limbs",
                                              &json);
  }
  // Limbs are gathered here first, so a bad one further on cannot leave value half changed.
  UInt256::Limbs words{};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& limb = limbs[i];
    // Only integers 0...4294967295: no rounding, wrapping or booleans.
    const bool inRange = limb.is_number_unsigned()  ? limb.get<std::uint64_t>() <= 0xffffffffULL
                         : limb.is_number_integer() ? limb.get<std::int64_t>() >= 0 &&
                                                          limb.get<std::int64_t>() <= 0xffffffffLL
                                                    : false;
    if (!inRange) {
      throw nlohmann::json::other_error::create(
          501, "limbs: each limb must be an integer in 0...4294967295", &json);
    }
    words[i] = static_cast<std::uint32_t>(limb.get<std::uint64_t>());
  }
  value.setLimbs(words);
}

}  // namespace vantorick
