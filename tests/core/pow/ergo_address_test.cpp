/*
 * Checks which texts pass as addresses of a network, using real addresses and ones built here.
 * encodeAddress adds the first four bytes of the payload's Blake2b-256 hash and writes the result
 * in Base58, while payloadOf supplies payloads with a chosen header and length. Because built
 * addresses carry a matching checksum, a refusal in the rule tests comes from the header, length
 * or key prefix. The remaining tests damage a real address or decode Base58 directly.
 */
#include "core/pow/ergo_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/pow/blake2b256.hpp"

namespace vantorick {
namespace {

// Published addresses of the Ergo networks.
struct RealAddress {
  const char* text;
  ErgoNetwork network;
};
const RealAddress kRealAddresses[] = {
    // Pay-to-public-key, mainnet.
    {"9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA", ErgoNetwork::mainnet},
    {"9hY16vzHmmfyVBwKeFGHvb2bMFsG94A1u7To1QWtUokACyFVENQ", ErgoNetwork::mainnet},
    {"9f4QF8AD1nQ3nJahQVkMj8hFSVVzVom77b52JU7EW71Zexg6N8v", ErgoNetwork::mainnet},
    // Pay-to-public-key, testnet.
    {"3WwXpssaZwcNzaGMv3AgxBdTPJQBt5gCmqBsg3DykQ39bYdhJBsN", ErgoNetwork::testnet},
    // Pay-to-script-hash, mainnet.
    {"8sZ2fVu5VUQKEmWt4xRRDBYzuw5aevhhziPBDGB", ErgoNetwork::mainnet},
    // Pay-to-script: the miner fee contract on both networks, and "true".
    {"2iHkR7CWvD1R4j1yZg5bkeDRQavjAaVPeTDFGGLZduHyfWMuYpmhHocX8GJoaieTx78FntzJbCBVL6rf96ocJoZdmWBL2"
     "fci7NqWgAirppPQmZ7fN9V6z13Ay6brPriBKYqLp1bT2Fk4FkFLCfdPpe",
     ErgoNetwork::mainnet},
    {"Bf1X9JgQTUtgntaer91B24n6kP8L2kqEiQqNf1z97BKo9UbnW3WRP9VXu8BXd1LsYCiYbHJEdWKxkF5YNx5n7m31wsDj"
     "bEuB3B13ZMDVBWkepGmWfGa71otpFViHDCuvbw1uNicAQnfuWfnj8fbCa4",
     ErgoNetwork::testnet},
    {"4MQyML64GnzMxZgm", ErgoNetwork::mainnet},
};

ErgoNetwork other(ErgoNetwork n) {
  return n == ErgoNetwork::mainnet ? ErgoNetwork::testnet : ErgoNetwork::mainnet;
}

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Test-side encoder: payload plus checksum, in Base58.
std::string encodeAddress(const Bytes& payload) {
  Bytes bytes = payload;
  const auto checksum = Blake2b256::hash(payload);
  bytes.insert(bytes.end(), checksum.begin(), checksum.begin() + 4);
  std::vector<int> digits;  // little-endian base 58
  for (const auto byte : bytes) {
    int carry = byte;
    // Multiplies the number so far by 256 and adds the byte, one base-58 digit at a time. For
    // bytes 01 00 the digits start as {1}; then the carry is 256, which leaves 24 here and pushes
    // 4 below, giving "5R" once reversed.
    for (auto& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    // One byte can need two new digits: 255 as the first byte pushes 23 and then 4.
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string text;
  // Leading zero bytes do not change the number, so the digits alone would lose them. Each one is
  // written as '1', up to the first nonzero byte.
  for (auto b : bytes) {
    if (b != 0) break;
    text += '1';
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += kAlphabet[*it];
  return text;
}

// The first content byte is separate because it is the prefix of a public key, where 2 and 3 are
// accepted. The header is not counted in contentBytes, so 33 gives a payload of 34 bytes.
Bytes payloadOf(std::uint8_t header, std::size_t contentBytes, std::uint8_t first = 2) {
  Bytes payload{header};
  for (std::size_t i = 0; i < contentBytes; ++i) {
    payload.push_back(i == 0 ? first : static_cast<std::uint8_t>(i * 7));
  }
  return payload;
}

TEST(ErgoAddressTest, RealAddressesArePlausibleOnlyOnTheirNetwork) {
  for (const auto& a : kRealAddresses) {
    EXPECT_TRUE(ErgoAddress::isPlausible(a.text, a.network)) << a.text;
    EXPECT_FALSE(ErgoAddress::isPlausible(a.text, other(a.network))) << a.text;
    // The same question through the overload that takes the network as text must give the same
    // answer.
    EXPECT_TRUE(ErgoAddress::isPlausible(a.text, rawValue(a.network))) << a.text;
  }
}

TEST(ErgoAddressTest, AnySingleCharacterChangeBreaksTheChecksum) {
  const std::string address = kRealAddresses[0].text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    // All three replacements belong to the Base58 alphabet, so the changed text still decodes and
    // cannot be refused for a bad character.
    for (char replacement : {'2', 'z', 'A'}) {
      if (address[i] == replacement) continue;
      std::string changed = address;
      changed[i] = replacement;
      EXPECT_FALSE(ErgoAddress::isPlausible(changed, ErgoNetwork::mainnet)) << changed;
    }
  }
}

TEST(ErgoAddressTest, RejectsCharactersOutsideTheAlphabet) {
  std::string address = kRealAddresses[0].text;
  // The NUL sits inside a std::string, which keeps its full length, so the text does not end
  // there.
  for (char bad : {'0', 'O', 'I', 'l', '+', ' ', '\0'}) {
    std::string changed = address;
    changed[5] = bad;
    EXPECT_FALSE(ErgoAddress::isPlausible(changed, ErgoNetwork::mainnet)) << int(bad);
  }
  // The two bytes of a UTF-8 letter are above 0x7f and are negative where char is signed, which
  // matters to any lookup by character.
  EXPECT_FALSE(ErgoAddress::isPlausible(address + "\xc3\xa9", ErgoNetwork::mainnet));
}

TEST(ErgoAddressTest, NetworkTextMustMatchExactly) {
  EXPECT_EQ(ergoNetworkFromText("mainnet"), ErgoNetwork::mainnet);
  EXPECT_EQ(ergoNetworkFromText("testnet"), ErgoNetwork::testnet);
  EXPECT_EQ(ergoNetworkFromText("Mainnet"), std::nullopt);
  EXPECT_FALSE(ErgoAddress::isPlausible(kRealAddresses[0].text, "Mainnet"));
  EXPECT_FALSE(ErgoAddress::isPlausible(kRealAddresses[0].text, ""));
}

TEST(ErgoAddressTest, LengthAndTypeRules) {
  struct Case {
    Bytes payload;
    bool plausibleOnMainnet;
    const char* what;
  };
  // The header's high four bits select the network and the low four the address type: 0x01 is
  // mainnet type 1, 0x11 is testnet type 1, and 0x21 names a network that is not accepted. Type 1
  // needs 33 content bytes, type 2 needs 24, and type 3 needs at least one.
  const Case cases[] = {
      {payloadOf(0x01, 33, 2), true, "p2pk with prefix 2"},
      {payloadOf(0x01, 33, 3), true, "p2pk with prefix 3"},
      {payloadOf(0x01, 32, 2), false, "p2pk one byte short"},
      {payloadOf(0x01, 34, 2), false, "p2pk one byte long"},
      {payloadOf(0x01, 33, 4), false, "p2pk with prefix 4"},
      {payloadOf(0x02, 24), true, "p2sh"},
      {payloadOf(0x02, 23), false, "p2sh short"},
      {payloadOf(0x03, 1), true, "p2s with a one-byte script"},
      {payloadOf(0x03, 0), false, "p2s header only"},
      {payloadOf(0x04, 33), false, "unknown type"},
      {payloadOf(0x00, 33), false, "type zero"},
      {payloadOf(0x21, 33), false, "network two"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErgoAddress::isPlausible(encodeAddress(c.payload), ErgoNetwork::mainnet),
              c.plausibleOnMainnet)
        << c.what;
  }
  Bytes testnet = payloadOf(0x11, 33, 3);
  EXPECT_TRUE(ErgoAddress::isPlausible(encodeAddress(testnet), ErgoNetwork::testnet));
}

TEST(ErgoAddressTest, ShortTextsAreNotPlausible) {
  // "111111" decodes to six zero bytes, as many as a header, a one-byte script and a checksum
  // take, so its length alone does not rule it out.
  for (const char* text : {"", "1", "11111", "2", "zzzzz", "111111"}) {
    EXPECT_FALSE(ErgoAddress::isPlausible(text, ErgoNetwork::mainnet)) << text;
    EXPECT_FALSE(ErgoAddress::isPlausible(text, ErgoNetwork::testnet)) << text;
  }
}

TEST(ErgoAddressTest, Base58KeepsLeadingOnesAsZeroBytes) {
  EXPECT_EQ(ErgoAddress::decodeBase58(""), Bytes{});
  EXPECT_EQ(ErgoAddress::decodeBase58("1"), Bytes{0});
  EXPECT_EQ(ErgoAddress::decodeBase58("112"), (Bytes{0, 0, 1}));
  EXPECT_EQ(ErgoAddress::decodeBase58("5R"), (Bytes{0x01, 0x00}));  // 4*58+24 = 256
  EXPECT_EQ(ErgoAddress::decodeBase58("0"), std::nullopt);
  const Bytes payload = payloadOf(0x01, 33);
  const auto decoded = ErgoAddress::decodeBase58(encodeAddress(payload));
  ASSERT_TRUE(decoded);
  // The decoded bytes end with the four checksum bytes, so only the part as long as the payload is
  // compared.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded->begin()));
}

}  // namespace
}  // namespace vantorick
