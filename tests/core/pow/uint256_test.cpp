/*
 * Pins how a 256-bit unsigned number moves between text, big-endian bytes, eight 32-bit limbs and
 * JSON, and how it adds and compares. The limbs run from most to least significant in each of
 * these forms, so index 0 holds the top 32 bits. The last test covers the plain hexadecimal
 * helpers, on which the limb order test also relies for its input.
 */
#include "core/pow/uint256.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

// 2^256 - 1, the largest value that fits. The constant after it is one more and must be refused,
// not wrapped to zero.
constexpr const char* kMaxDecimal =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
constexpr const char* kMaxPlusOneDecimal =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

// An empty expected value means that the text must be refused.
struct EncodedCase {
  const char* text;
  std::optional<UInt256> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EncodedCase. It makes a failing case show its text instead of raw bytes.
void PrintTo(const EncodedCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class EncodedTest : public testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedTest, ParsesDecimalAndHexadecimalRoutes) {
  const auto& c = GetParam();
  EXPECT_EQ(UInt256::fromEncoded(c.text), c.expected) << "text: \"" << c.text << "\"";
}

// Text of digits alone is decimal, so "255" is not 0x255. With a letter it is hexadecimal and
// needs an even number of digits: "120a" parses, while "12a" and "fff" do not. A lower-case "0x"
// forces hexadecimal, and with nothing after it gives zero, whereas an empty text is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedTest,
    testing::Values(
        EncodedCase{"0", UInt256::zero()}, EncodedCase{"255", UInt256::fromUInt64(255)},
        EncodedCase{kMaxDecimal, UInt256::max()}, EncodedCase{kMaxPlusOneDecimal, std::nullopt},
        EncodedCase{"ff", UInt256::fromUInt64(255)}, EncodedCase{"0xff", UInt256::fromUInt64(255)},
        EncodedCase{"FF", UInt256::fromUInt64(255)}, EncodedCase{"fff", std::nullopt},
        EncodedCase{"0x", UInt256::zero()}, EncodedCase{"", std::nullopt},
        EncodedCase{"12a", std::nullopt}, EncodedCase{"120a", UInt256::fromUInt64(0x120a)},
        EncodedCase{"-5", std::nullopt}, EncodedCase{"0X10", std::nullopt},
        EncodedCase{"1 2", std::nullopt}, EncodedCase{"0x0g", std::nullopt},
        // 33 bytes of hexadecimal do not fit.
        EncodedCase{"0x01000000000000000000000000000000000000000000000000000000000000"
                    "0000",
                    std::nullopt},
        EncodedCase{"4294967296", UInt256::fromUInt64(4294967296ULL)}));

TEST(UInt256Test, BigEndianBytesRightAlignShortInput) {
  const std::uint8_t bytes[] = {0x01, 0x00};
  EXPECT_EQ(UInt256::fromBigEndian(bytes), UInt256::fromUInt64(256));
  const auto one = UInt256::fromUInt64(1).bigEndianBytes();
  for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(one[i], 0) << i;
  EXPECT_EQ(one[31], 1);
  EXPECT_EQ(UInt256::max().hex(), std::string(64, 'f'));
  EXPECT_EQ(UInt256::fromUInt64(0xabc).hex(), std::string(61, '0') + "abc");
}

TEST(UInt256Test, BigEndianRoundTripKeepsLimbOrder) {
  // All 32 bytes differ, so a swapped limb or a reversed byte order inside a limb would show.
  const auto bytes =
      bytesFromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const auto value = UInt256::fromBigEndian(*bytes);
  EXPECT_EQ(value.limbs()[0], 0x01020304u);
  EXPECT_EQ(value.limbs()[7], 0x1d1e1f20u);
  const auto back = value.bigEndianBytes();
  EXPECT_EQ(Bytes(back.begin(), back.end()), *bytes);
}

TEST(UInt256Test, AdditionCarriesAcrossLimbsAndWraps) {
  auto value = UInt256::max();
  value.add(UInt256::fromUInt64(1));
  EXPECT_EQ(value, UInt256::zero());

  // The lowest limb is full, so adding 1 clears it and carries into limb 6, which gives 2^32.
  auto carried = UInt256::fromUInt64(0xffffffffULL);
  carried.add(UInt256::fromUInt64(1));
  EXPECT_EQ(carried, UInt256::fromUInt64(0x100000000ULL));

  // The carry has to pass through four full limbs before it settles in limb 3.
  auto low = UInt256(UInt256::Limbs{0, 0, 0, 0, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
  low.add(UInt256::fromUInt64(1));
  EXPECT_EQ(low, UInt256(UInt256::Limbs{0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(UInt256Test, ComparesMostSignificantLimbFirst) {
  const UInt256 high(UInt256::Limbs{1, 0, 0, 0, 0, 0, 0, 0});
  // Each limb below the top is larger here than in the other number, so a comparison that began at
  // the low end would reverse the order.
  const UInt256 low(UInt256::Limbs{0, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                   0xffffffff, 0xffffffff});
  EXPECT_LT(low, high);
  EXPECT_GT(high, low);
  EXPECT_LE(high, high);
  EXPECT_GE(high, high);
  EXPECT_NE(low, high);
}

TEST(UInt256Test, JsonUsesEightLimbsMostSignificantFirst) {
  const nlohmann::json json = UInt256::fromUInt64(1);
  EXPECT_EQ(json.dump(), R"({"limbs":[0,0,0,0,0,0,0,1]})");
  EXPECT_EQ(json.get<UInt256>(), UInt256::fromUInt64(1));

  const auto seven = nlohmann::json::parse(R"({"limbs":[0,0,0,0,0,0,1]})");
  try {
    (void)seven.get<UInt256>();
    FAIL() << "seven limbs decoded";
  } catch (const nlohmann::json::exception& error) {
    // Searches for the message inside what(), because the JSON library puts its own prefix in
    // front of it.
    EXPECT_NE(std::string(error.what()).find("UInt256 requires exactly eight limbs"),
              std::string::npos);
  }
}

TEST(UInt256Test, JsonLimbsMustBe32BitUnsignedIntegers) {
  const auto parsed = nlohmann::json::parse(R"({"limbs":[4294967295,0,0,0,0,0,0,7]})");
  EXPECT_EQ(parsed.get<UInt256>().limbs()[0], 0xffffffffu);
  // 4294967296 is one above the largest limb. A plain numeric conversion could turn it into 0 and
  // 1.9 into 1, so the limb's JSON type and range both count; even 1.0 is refused because it is a
  // floating-point number.
  for (const char* bad : {"4294967296", "-1", "1.9", "1.0", "true", "\"1\"", "null"}) {
    const auto json =
        nlohmann::json::parse(std::string(R"({"limbs":[0,0,0,0,0,0,0,)") + bad + "]}");
    EXPECT_THROW((void)json.get<UInt256>(), nlohmann::json::exception) << bad;
  }
}

TEST(BytesTest, HexRoundTripAndRejections) {
  EXPECT_EQ(bytesFromHex("0A"), Bytes{10});
  EXPECT_EQ(bytesFromHex("0a"), Bytes{10});
  EXPECT_EQ(bytesFromHex(""), Bytes{});
  EXPECT_EQ(bytesFromHex("0g"), std::nullopt);
  EXPECT_EQ(bytesFromHex("abc"), std::nullopt);
  // A sign is refused, although common number parsers such as strtol would accept it.
  EXPECT_EQ(bytesFromHex("+1"), std::nullopt);
  // Holds each byte value once, in order, so the round trip covers every pair of hexadecimal
  // digits.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const auto text = hex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(bytesFromHex(text), all);
}

}  // namespace
}  // namespace vantorick
