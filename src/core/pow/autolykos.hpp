/*
 * Holds the size constants and entry points of the Autolykos computation, and the error they throw
 * for input out of range. hit() builds on datasetElement() and indexes(), and calcN() supplies the
 * table size when the caller gives none.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/common/error.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick {

class AutolykosError : public Error {
 public:
  enum class Kind {
    invalidMessageLength,
    invalidNonceLength,
    invalidHeight,
    invalidDatasetIndex,
    invalidTableSize,
  };

  AutolykosError(Kind kind, std::int64_t value);
  Kind kind() const { return kind_; }
  std::int64_t value() const { return value_; }

 private:
  Kind kind_;
  // The rejected number itself; its unit follows from the kind, such as a byte count for the two
  // length errors.
  std::int64_t value_;
};

// CPU reference of the Autolykos v2 proof of work. Pure functions, safe from any thread.
namespace AutolykosV2 {

inline constexpr int k = 32;
inline constexpr std::int64_t nBase = 67108864;
inline constexpr std::int64_t increaseStart = 614400;
// Heights 614400 to 665599 have one growth step, and 665600 begins the second.
inline constexpr std::int64_t increasePeriod = 51200;
inline constexpr std::int64_t increaseStop = 4198400;
// 1024 words of 8 bytes.
inline constexpr std::size_t constantMBytes = 8192;

// The integers 0...1023 as 8-byte big-endian words; built once.
std::span<const std::uint8_t> constantM();

// Version 1 has nBase elements at every height; any other version grows with the height.
std::int64_t calcN(std::uint8_t version, std::int64_t height);
std::uint64_t datasetBytes(std::int64_t height, std::uint8_t version = 2);

UInt256 datasetElement(std::int64_t index, std::int64_t height);
std::array<std::uint32_t, 32> indexes(std::span<const std::uint8_t> seed, std::int64_t tableSize);
UInt256 hit(std::span<const std::uint8_t> message, std::span<const std::uint8_t> nonce,
            std::int64_t height, std::optional<std::int64_t> tableSize = std::nullopt);

}  // namespace AutolykosV2

}  // namespace vantorick
