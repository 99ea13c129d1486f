#include "core/stratum/share_target.hpp"

#include <array>
#include <cmath>

namespace vantorick {
namespace {

// Little-endian 32-bit limbs with room for a 53-bit factor and a left shift of up to 1024 bits.
constexpr std::size_t kWide = 48;
using Wide = std::array<std::uint64_t, kWide>;  // each entry holds a 32-bit limb

Wide widen(const UInt256& value) {
  Wide out{};
  const auto& limbs = value.limbs();
  for (std::size_t i = 0; i < 8; ++i) out[i] = limbs[7 - i];
  return out;
}

void multiplySmall(Wide& value, std::uint64_t factor) {  // factor < 2^53
  // Split the factor so every partial product fits in 64 bits.
  const std::uint64_t low = factor & 0xffffffffULL;
  const std::uint64_t high = factor >> 32;
  Wide result{};
  for (std::size_t i = 0; i < kWide; ++i) {
    if (value[i] == 0) continue;
    const std::uint64_t a = value[i] * low;
    const std::uint64_t b = value[i] * high;
    std::uint64_t carry = 0;
    std::size_t at = i;
    const std::array<std::uint64_t, 3> parts{a & 0xffffffffULL, (a >> 32) + (b & 0xffffffffULL),
                                             b >> 32};
    for (const std::uint64_t part : parts) {
      if (at >= kWide) break;
      const std::uint64_t sum = result[at] + part + carry;
      result[at] = sum & 0xffffffffULL;
      carry = sum >> 32;
      ++at;
    }
    while (carry != 0 && at < kWide) {
      const std::uint64_t sum = result[at] + carry;
      result[at] = sum & 0xffffffffULL;
      carry = sum >> 32;
      ++at;
    }
  }
  value = result;
}

void shiftRight(Wide& value, int bits) {
  if (bits <= 0) return;
  const std::size_t limbs = static_cast<std::size_t>(bits) / 32;
  const int rest = bits % 32;
  Wide out{};
  for (std::size_t i = 0; i + limbs < kWide; ++i) {
    std::uint64_t v = value[i + limbs] >> rest;
    if (rest != 0 && i + limbs + 1 < kWide)
      v |= (value[i + limbs + 1] << (32 - rest)) & 0xffffffffULL;
    out[i] = v & 0xffffffffULL;
  }
  value = out;
}

void shiftLeft(Wide& value, int bits) {
  if (bits <= 0) return;
  const std::size_t limbs = static_cast<std::size_t>(bits) / 32;
  const int rest = bits % 32;
  Wide out{};
  for (std::size_t i = kWide; i-- > limbs;) {
    std::uint64_t v = value[i - limbs] << rest;
    if (rest != 0 && i - limbs >= 1) v |= value[i - limbs - 1] >> (32 - rest);
    out[i] = v & 0xffffffffULL;
  }
  value = out;
}

bool fitsIn256(const Wide& value) {
  for (std::size_t i = 8; i < kWide; ++i) {
    if (value[i] != 0) return false;
  }
  return true;
}

UInt256 narrow(const Wide& value) {
  UInt256::Limbs limbs{};
  for (std::size_t i = 0; i < 8; ++i) limbs[7 - i] = static_cast<std::uint32_t>(value[i]);
  return UInt256(limbs);
}

// value - (value >> 52) - 1, never below zero.
UInt256 shaved(const UInt256& value) {
  Wide v = widen(value);
  Wide part = v;
  shiftRight(part, 52);
  std::int64_t borrow = 1;  // the extra 1
  for (std::size_t i = 0; i < 8; ++i) {
    std::int64_t d = static_cast<std::int64_t>(v[i]) - static_cast<std::int64_t>(part[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += (1LL << 32);
    v[i] = static_cast<std::uint64_t>(d);
  }
  if (borrow != 0) return UInt256::zero();
  return narrow(v);
}

}  // namespace

ShareTarget multiplyTarget(const UInt256& b, double difficulty) {
  if (!std::isfinite(difficulty) || difficulty <= 0) return {b, false};
  if (difficulty == 1.0) return {b, false};
  int exponent = 0;
  const double fraction = std::frexp(difficulty, &exponent);  // difficulty = fraction x 2^exponent
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;  // difficulty = mantissa x 2^exponent exactly
  Wide product = widen(b);
  multiplySmall(product, mantissa);
  if (exponent < 0) {
    shiftRight(product, -exponent);
  } else {
    // A shift this large is far beyond 2^256 for any non-zero b.
    if (exponent > 512) return {b == UInt256::zero() ? b : UInt256::max(), b != UInt256::zero()};
    shiftLeft(product, exponent);
  }
  if (!fitsIn256(product)) return {UInt256::max(), true};
  // Whole numbers and powers of two are exact. Any other D came as decimal text, and its
  // double may sit just above the pool's value.
  const bool exact = std::trunc(difficulty) == difficulty || fraction == 0.5;
  return {exact ? narrow(product) : shaved(narrow(product)), false};
}

std::optional<UInt256> clampedDecimalTarget(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (UInt256::fromEncoded(text)) return std::nullopt;  // fits: not a case for clamping
  return UInt256::max();
}

}  // namespace vantorick
