/*
 * Computes an Autolykos v2 hit on the CPU without storing the table: an element is derived from
 * its index and the height at the moment it is needed. hit() checks its input, hashes message and
 * nonce to pick a first element, puts that element into a seed, lets indexes() turn the seed into
 * 32 table positions, and hashes the sum of the elements found there. The one piece of shared
 * state is the constant block behind constantM(), which is built on first use and only read
 * afterwards.
 */
#include "core/pow/autolykos.hpp"

#include <string>
#include <vector>

#include "core/pow/blake2b256.hpp"

namespace vantorick {
namespace {

// A kind added to the enum needs a case here, or its message is the bare number.
std::string describe(AutolykosError::Kind kind, std::int64_t value) {
  const char* prefix = "";
  switch (kind) {
    case AutolykosError::Kind::invalidMessageLength:
      prefix = "Autolykos message must contain 32 bytes, got ";
      break;
    case AutolykosError::Kind::invalidNonceLength:
      prefix = "Autolykos nonce must contain 8 bytes, got ";
      break;
    case AutolykosError::Kind::invalidHeight:
      prefix = "Autolykos height must fit an unsigned 32-bit value, got ";
      break;
    case AutolykosError::Kind::invalidDatasetIndex:
      prefix = "Autolykos dataset index must fit an unsigned 32-bit value, got ";
      break;
    case AutolykosError::Kind::invalidTableSize:
      prefix = "Autolykos table size must be positive, got ";
      break;
  }
  return prefix + std::to_string(value);
}

constexpr std::int64_t kUInt32Max = 4294967295;

void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t readBigEndian32(const std::uint8_t* in) {
  // Each byte is widened before the shift, because a plain uint8_t is promoted to int and a value
  // of 0x80 or more shifted by 24 would reach the sign bit.
  return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
         std::uint32_t{in[3]};
}

std::array<std::uint8_t, AutolykosV2::constantMBytes> makeConstantM() {
  std::array<std::uint8_t, AutolykosV2::constantMBytes> m{};
  for (std::uint64_t i = 0; i < 1024; ++i) {
    // The top byte comes first: i = 258 fills bytes 2064 to 2071 with 0 0 0 0 0 0 1 2.
    for (int b = 0; b < 8; ++b) m[8 * i + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  }
  return m;
}

}  // namespace

AutolykosError::AutolykosError(Kind kind, std::int64_t value)
    : Error(describe(kind, value)), kind_(kind), value_(value) {}

namespace AutolykosV2 {

std::span<const std::uint8_t> constantM() {
  // The language runs this initialisation once even when threads arrive together, and the static
  // storage keeps the returned span valid.
  static const auto m = makeConstantM();
  return m;
}

std::int64_t calcN(std::uint8_t version, std::int64_t height) {
  if (version == 1) return nBase;
  // Heights from increaseStop on count as increaseStop, so the size stays constant after (4198400
  // - 614400) / 51200 + 1 = 71 steps.
  const std::int64_t h = height > increaseStop - 1 ? increaseStop : height;
  if (h < increaseStart) return nBase;
  const std::int64_t steps = (h - increaseStart) / increasePeriod + 1;
  std::int64_t n = nBase;
  // Dividing before multiplying truncates at each step, and the result depends on it: the first
  // step gives 671088 * 105 = 70464240, while multiplying first would give 70464307.
  for (std::int64_t i = 0; i < steps; ++i) n = (n / 100) * 105;
  return n;
}

std::uint64_t datasetBytes(std::int64_t height, std::uint8_t version) {
  return static_cast<std::uint64_t>(calcN(version, height)) * 32;
}

UInt256 datasetElement(std::int64_t index, std::int64_t height) {
  if (index < 0 || index > kUInt32Max) {
    throw AutolykosError(AutolykosError::Kind::invalidDatasetIndex, index);
  }
  if (height < 0 || height > kUInt32Max) {
    throw AutolykosError(AutolykosError::Kind::invalidHeight, height);
  }
  // Layout: 4 bytes of index, 4 bytes of height, then the constant block. The array starts
  // uninitialised, so the three writes must cover it completely.
  std::array<std::uint8_t, 8 + constantMBytes> input;
  putBigEndian32(input.data(), static_cast<std::uint32_t>(index));
  putBigEndian32(input.data() + 4, static_cast<std::uint32_t>(height));
  const auto m = constantM();
  std::copy(m.begin(), m.end(), input.begin() + 8);
  auto digest = Blake2b256::hash(input);
  // Clearing the top byte keeps an element below 2^248. hit() relies on this twice: it drops that
  // byte from the seed, and its sum of 32 elements stays below 2^253, so the addition cannot wrap.
  digest[0] = 0;
  return UInt256::fromBigEndian(digest);
}

std::array<std::uint32_t, 32> indexes(std::span<const std::uint8_t> seed, std::int64_t tableSize) {
  if (tableSize <= 0) throw AutolykosError(AutolykosError::Kind::invalidTableSize, tableSize);
  const auto digest = Blake2b256::hash(seed);
  std::array<std::uint8_t, 35> extended;
  std::copy(digest.begin(), digest.end(), extended.begin());
  // The first three bytes are repeated at the end so that the last 4-byte windows can wrap around:
  // window 31 reads digest bytes 31, 0, 1 and 2.
  std::copy(digest.begin(), digest.begin() + 3, extended.begin() + 32);
  std::array<std::uint32_t, 32> result;
  const auto n = static_cast<std::uint64_t>(tableSize);
  for (std::size_t i = 0; i < 32; ++i) {
    // Neighbouring windows overlap by three bytes. Equal positions are kept, so one element can
    // enter the sum more than once.
    result[i] = static_cast<std::uint32_t>(readBigEndian32(extended.data() + i) % n);
  }
  return result;
}

UInt256 hit(std::span<const std::uint8_t> message, std::span<const std::uint8_t> nonce,
            std::int64_t height, std::optional<std::int64_t> tableSize) {
  using Kind = AutolykosError::Kind;
  if (message.size() != 32) {
    throw AutolykosError(Kind::invalidMessageLength, static_cast<std::int64_t>(message.size()));
  }
  if (nonce.size() != 8) {
    throw AutolykosError(Kind::invalidNonceLength, static_cast<std::int64_t>(nonce.size()));
  }
  if (height < 0 || height > kUInt32Max) throw AutolykosError(Kind::invalidHeight, height);
  const std::int64_t n = tableSize.value_or(calcN(2, height));
  // Must precede the modulo below, since n is its divisor and the caller may have supplied it.
  if (n <= 0) throw AutolykosError(Kind::invalidTableSize, n);

  std::array<std::uint8_t, 40> messageNonce;
  std::copy(message.begin(), message.end(), messageNonce.begin());
  std::copy(nonce.begin(), nonce.end(), messageNonce.begin() + 32);
  const auto h1 = Blake2b256::hash(messageNonce);
  std::uint64_t tail = 0;
  // The last 8 digest bytes form a big-endian number.
  for (int i = 24; i < 32; ++i) tail = tail << 8 | h1[i];
  // With a table of more than 2^32 elements this can exceed 32 bits, and datasetElement() then
  // throws invalidDatasetIndex.
  const auto first = static_cast<std::int64_t>(tail % static_cast<std::uint64_t>(n));

  const auto element = datasetElement(first, height).bigEndianBytes();
  std::array<std::uint8_t, 71> seed;
  // Skips the element's leading zero byte, which leaves 31 bytes plus the 40 of message and nonce:
  // 71 in all.
  std::copy(element.begin() + 1, element.end(), seed.begin());
  std::copy(messageNonce.begin(), messageNonce.end(), seed.begin() + 31);

  UInt256 sum;
  for (const std::uint32_t index : indexes(seed, n)) sum.add(datasetElement(index, height));
  return UInt256::fromBigEndian(Blake2b256::hash(sum.bigEndianBytes()));
}

}  // namespace AutolykosV2

}  // namespace vantorick
