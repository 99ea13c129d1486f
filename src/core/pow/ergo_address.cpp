/*
 * Decodes Base58 text and tests the bytes against the address layout of one header byte, a body
 * and a 4-byte checksum. isPlausible() verifies the checksum before it reads the header, then
 * matches the header's high half with the network and its low half with the length rule of the
 * type. Unfit text yields false or an empty optional.
 */
#include "core/pow/ergo_address.hpp"

#include <algorithm>
#include <array>

#include "core/pow/blake2b256.hpp"

namespace vantorick {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::array<int, 256> makeDigitTable() {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

}  // namespace

std::optional<ErgoNetwork> ergoNetworkFromText(std::string_view text) {
  if (text == "mainnet") return ErgoNetwork::mainnet;
  if (text == "testnet") return ErgoNetwork::testnet;
  return std::nullopt;
}

// Gives the same spelling that ergoNetworkFromText() accepts, so a network survives the round
// trip.
std::string_view rawValue(ErgoNetwork network) {
  return network == ErgoNetwork::mainnet ? "mainnet" : "testnet";
}

namespace ErgoAddress {

std::optional<Bytes> decodeBase58(std::string_view text) {
  static const auto digits = makeDigitTable();
  Bytes number{0};
  for (char c : text) {
    // The cast keeps characters above 0x7f from becoming a negative index where char is signed.
    const int digit = digits[static_cast<unsigned char>(c)];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      // Multiplies the big-endian number by 58 and adds the digit, last byte first. For "61" the
      // digits are 5 and 0, so 5 * 58 + 0 = 290 leaves 34 here and carries 1 into a new front
      // byte. The largest value, 255 * 58 + 57 = 14847, carries 57.
      const unsigned value = *it * 58u + carry;
      *it = static_cast<std::uint8_t>(value);
      carry = value >> 8;
    }
    while (carry != 0) {
      number.insert(number.begin(), static_cast<std::uint8_t>(carry));
      carry >>= 8;
    }
  }
  // Leading ones add nothing to the number and would be lost, so they are counted apart: "11"
  // decodes to two zero bytes. Empty text decodes to no bytes, not to a failure.
  const auto leadingOnes =
      std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin();
  Bytes result(static_cast<std::size_t>(leadingOnes), 0);
  const auto firstNonZero =
      std::find_if(number.begin(), number.end(), [](auto b) { return b != 0; });
  result.insert(result.end(), firstNonZero, number.end());
  return result;
}

bool isPlausible(std::string_view address, ErgoNetwork network) {
  const auto decoded = decodeBase58(address);
  // Six bytes are a header, one body byte and the checksum. This also keeps the subtraction below
  // from wrapping and payload[0] in range.
  if (!decoded || decoded->size() < 6) return false;
  const std::span<const std::uint8_t> payload(decoded->data(), decoded->size() - 4);
  const auto checksum = Blake2b256::hash(payload);
  if (!std::equal(checksum.begin(), checksum.begin() + 4, decoded->end() - 4)) return false;

  const std::uint8_t header = payload[0];
  const unsigned expectedNetwork = network == ErgoNetwork::mainnet ? 0x0 : 0x1;
  if ((header >> 4) != expectedNetwork) return false;
  switch (header & 0x0f) {
    case 1:
      // One header byte and a 33-byte compressed public key, whose first byte is 2 or 3.
      return payload.size() == 34 && (payload[1] == 2 || payload[1] == 3);
    case 2:
      return payload.size() == 25;
    case 3:
      return payload.size() > 1;
    default:
      return false;
  }
}

bool isPlausible(std::string_view address, std::string_view network) {
  const auto parsed = ergoNetworkFromText(network);
  return parsed && isPlausible(address, *parsed);
}

}  // namespace ErgoAddress

}  // namespace vantorick
