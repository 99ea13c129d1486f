/*
 * Checks the Autolykos reference from its parts up to the finished hit: table size by height, the
 * constant M, dataset elements, and the indexes read from a digest. A hit hashes the message with
 * the nonce, derives 32 indexes within the table, sums their elements and hashes the sum. The
 * tests rebuild several of these steps with Blake2b256 and UInt256, so a wrong stage shows up
 * separately from a wrong hit. The last test also fixes the order in which bad arguments are
 * reported.
 */
#include "core/pow/autolykos.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/common/bytes.hpp"
#include "core/pow/blake2b256.hpp"

namespace vantorick {
namespace {

// 32 bytes of message and 8 of nonce, the only lengths hit accepts.
const Bytes kMessage =
    *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
const Bytes kNonce = *bytesFromHex("0000000000003105");

TEST(AutolykosTest, TableSizeFollowsTheGrowthSchedule) {
  struct Case {
    std::uint8_t version;
    std::int64_t height;
    std::int64_t n;
  };
  // From height 614400 the table grows 5% every 51200 blocks, dividing before multiplying:
  // 67108864 / 100 = 671088, times 105 = 70464240, and then 704642 * 105 = 73987410. Growth stops
  // at 4198400. Version 1 keeps the starting size at any height tested here, and a negative height
  // gets it too.
  const Case cases[] = {
      {1, 10000000, 67108864},  {2, 0, 67108864},         {2, -5, 67108864},
      {2, 614399, 67108864},    {2, 614400, 70464240},    {2, 665599, 70464240},
      {2, 665600, 73987410},    {2, 4198399, 2041852050}, {2, 4198400, 2143944600},
      {2, 9000000, 2143944600}, {3, 614400, 70464240},
  };
  // The version is printed as an int because a std::uint8_t would come out as a character.
  for (const auto& c : cases) {
    EXPECT_EQ(AutolykosV2::calcN(c.version, c.height), c.n)
        << "version " << int(c.version) << " height " << c.height;
  }
  // An element takes 32 bytes: 67108864 * 32 = 2147483648, already one more than a signed 32-bit
  // integer holds.
  EXPECT_EQ(AutolykosV2::datasetBytes(614399), 2147483648ULL);
  EXPECT_EQ(AutolykosV2::datasetBytes(9000000), 2143944600ULL * 32);
}

// 1024 counters of 8 bytes make 8192 bytes. They run from 0 to 1023, so the last one ends in 03ff.
TEST(AutolykosTest, ConstantMHoldsBigEndianCounters) {
  const auto m = AutolykosV2::constantM();
  ASSERT_EQ(m.size(), 8192u);
  EXPECT_EQ(hex(m.subspan(0, 16)), "00000000000000000000000000000001");
  EXPECT_EQ(hex(m.subspan(8184, 8)), "00000000000003ff");
}

TEST(AutolykosTest, WorkedHitCase) {
  // The nonce follows the message directly; swapping them would give another digest and another
  // first index.
  const auto h1 = Blake2b256::hash([] {
    Bytes input = kMessage;
    input.insert(input.end(), kNonce.begin(), kNonce.end());
    return input;
  }());
  std::uint64_t tail = 0;
  // Reads the last 8 bytes of the digest as one big-endian number. Its remainder by 70464240, the
  // table size at height 614400, is the first index.
  for (int i = 24; i < 32; ++i) tail = tail << 8 | h1[i];
  EXPECT_EQ(tail % 70464240, 56650256u);

  EXPECT_EQ(AutolykosV2::hit(kMessage, kNonce, 614400).hex(),
            "0002fcb113fe65e5754959872dfdbffea0489bf830beb4961ddc0e9e66a1412a");
  // Supplying the height's own table size changes nothing.
  EXPECT_EQ(AutolykosV2::hit(kMessage, kNonce, 614400, 70464240),
            AutolykosV2::hit(kMessage, kNonce, 614400));
}

// With a table of one element every index is 0, so the sum is 32 copies of element 0:
// this shows the supplied size reaches the first index and all 32 indexes, while the
// height still enters the element.
TEST(AutolykosTest, SuppliedTableSizeReplacesTheHeightsOwn) {
  for (const std::int64_t height : {614400, 1900000}) {
    UInt256 sum;
    // Each element has a zero top byte and so stays below 2^248; 32 of them stay below 2^253,
    // which cannot overflow 256 bits.
    for (int j = 0; j < 32; ++j) sum.add(AutolykosV2::datasetElement(0, height));
    const auto expected = UInt256::fromBigEndian(Blake2b256::hash(sum.bigEndianBytes()));
    EXPECT_EQ(AutolykosV2::hit(kMessage, kNonce, height, 1), expected) << height;
  }
  EXPECT_NE(AutolykosV2::hit(kMessage, kNonce, 614400, 1),
            AutolykosV2::hit(kMessage, kNonce, 614401, 1));
}

TEST(AutolykosTest, DatasetElementClearsTheTopByteAndBindsIndexAndHeight) {
  const auto a = AutolykosV2::datasetElement(0, 614400);
  const auto b = AutolykosV2::datasetElement(1, 614400);
  const auto c = AutolykosV2::datasetElement(0, 614401);
  // The most significant 32-bit limb comes first, so this shift leaves just the top byte of the
  // element.
  for (const auto& e : {a, b, c}) EXPECT_EQ(e.limbs()[0] >> 24, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // 2^32 - 1 is the largest index and height allowed; one more is refused, as the error cases
  // below show.
  EXPECT_NO_THROW(AutolykosV2::datasetElement(4294967295, 4294967295));
}

TEST(AutolykosTest, IndexesWrapIntoTheDigestsFirstBytes) {
  const Bytes seed{1, 2, 3};
  const auto digest = Blake2b256::hash(seed);
  // A table larger than any 32-bit read leaves the raw big-endian reads visible.
  const auto raw = AutolykosV2::indexes(seed, 1LL << 33);
  // Index i starts at byte i of the digest and takes 4 bytes, wrapping at the end: index 30 reads
  // bytes 30, 31, 0 and 1.
  const auto read = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | digest[(i + k) % 32];
    return v;
  };
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(raw[i], read(i)) << i;
  // 1000 is not a power of two, so masking off low bits instead of taking the remainder would fail
  // here.
  const auto small = AutolykosV2::indexes(seed, 1000);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(small[i], read(i) % 1000) << i;
}

TEST(AutolykosTest, ErrorsNameTheOffendingValue) {
  struct Case {
    std::function<void()> call;
    AutolykosError::Kind kind;
    std::string description;
  };
  const Bytes shortMessage(31, 0);
  const Bytes shortNonce(7, 0);
  // Several cases are wrong in more than one way to fix the order of the checks: message length,
  // nonce length, height, then table size; for datasetElement, index before height. A table of
  // 2^62 passes the size check but yields a first index beyond 32 bits, so the error comes from
  // the element lookup.
  const Case cases[] = {
      {[&] { AutolykosV2::hit(shortMessage, kNonce, 1); },
       AutolykosError::Kind::invalidMessageLength,
       "Autolykos message must contain 32 bytes, got 31"},
      {[&] { AutolykosV2::hit(shortMessage, shortNonce, -1); },
       AutolykosError::Kind::invalidMessageLength,
       "Autolykos message must contain 32 bytes, got 31"},
      {[&] { AutolykosV2::hit(kMessage, shortNonce, -1); },
       AutolykosError::Kind::invalidNonceLength, "Autolykos nonce must contain 8 bytes, got 7"},
      {[&] { AutolykosV2::hit(kMessage, kNonce, -1, 0); }, AutolykosError::Kind::invalidHeight,
       "Autolykos height must fit an unsigned 32-bit value, got -1"},
      {[&] { AutolykosV2::hit(kMessage, kNonce, 4294967296); }, AutolykosError::Kind::invalidHeight,
       "Autolykos height must fit an unsigned 32-bit value, got 4294967296"},
      {[&] { AutolykosV2::hit(kMessage, kNonce, 1, 0); }, AutolykosError::Kind::invalidTableSize,
       "Autolykos table size must be positive, got 0"},
      {[&] { AutolykosV2::hit(kMessage, kNonce, 1, -3); }, AutolykosError::Kind::invalidTableSize,
       "Autolykos table size must be positive, got -3"},
      {[&] { AutolykosV2::hit(kMessage, kNonce, 1, 1LL << 62); },
       AutolykosError::Kind::invalidDatasetIndex, ""},
      {[&] { AutolykosV2::datasetElement(4294967296, -1); },
       AutolykosError::Kind::invalidDatasetIndex,
       "Autolykos dataset index must fit an unsigned 32-bit value, got 4294967296"},
      {[&] { AutolykosV2::datasetElement(-1, 0); }, AutolykosError::Kind::invalidDatasetIndex,
       "Autolykos dataset index must fit an unsigned 32-bit value, got -1"},
      {[&] { AutolykosV2::datasetElement(0, -1); }, AutolykosError::Kind::invalidHeight,
       "Autolykos height must fit an unsigned 32-bit value, got -1"},
      {[&] { AutolykosV2::indexes(Bytes{}, 0); }, AutolykosError::Kind::invalidTableSize,
       "Autolykos table size must be positive, got 0"},
  };
  // An exception of another type is not caught here and ends the test before the remaining cases
  // run.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    try {
      cases[i].call();
      ADD_FAILURE() << "case " << i << " did not throw";
    } catch (const AutolykosError& error) {
      EXPECT_EQ(error.kind(), cases[i].kind) << "case " << i;
      // An empty description means only the kind is compared, used where the message would contain
      // an index derived from the digest.
      if (!cases[i].description.empty()) {
        EXPECT_EQ(error.description(), cases[i].description) << "case " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vantorick
