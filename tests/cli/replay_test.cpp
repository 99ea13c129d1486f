/*
 * Drives the replay command end to end: fixture() builds JSON text, TempDir puts it in a file, and
 * runCli returns the exit status with the captured output and error text. One worked message,
 * nonce and hit at height 614400 underlies most of the cases, so a case differs from a good
 * fixture only in the detail under test. Accepted spellings must all lead to the same kValid line,
 * while rejected ones must end with status 2 and an empty standard output. The nonce test calls
 * replayFixture directly, since it is about the returned text alone.
 */
#include "cli/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/cli_test_support.hpp"
#include "core/pow/autolykos.hpp"
#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

using testing_support::errorOutput;
using testing_support::runCli;
using testing_support::TempDir;

constexpr const char* kMessage = "548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f";
// Starts with a zero byte, which lets the "short hex" case drop two digits without changing the
// value.
constexpr const char* kHit = "0002fcb113fe65e5754959872dfdbffea0489bf830beb4961ddc0e9e66a1412a";
constexpr const char* kHitUpper =
    "0002FCB113FE65E5754959872DFDBFFEA0489BF830BEB4961DDC0E9E66A1412A";
// The same number as kHit in base 10. Its 73 digits would also be legal hex characters, but 64 hex
// digits already fill 256 bits, so this text can't be a hit written in hex.
constexpr const char* kHitDecimal =
    "5277708225094898563951661870191721610292806029947618962935904682358423850";

// Height is pasted in without quotes, so a caller can pass text that is not an integer, such as
// 614400.5 or a quoted "614400". The extra text lands after the closing quote of the expected hit
// and must therefore bring its own leading comma, as in ,"tableSize":0 before the final brace.
std::string fixture(const std::string& message, const std::string& nonce, const std::string& height,
                    const std::string& expected, const std::string& extra = "") {
  return R"({"messageHex":")" + message + R"(","nonceHex":")" + nonce + R"(","height":)" + height +
         R"(,"expectedHitHex":")" + expected + "\"" + extra + "}";
}

// A status of 0 selects how ReplaysFixture reads the output field. The name also becomes part of
// the test name, so it must stay unique within the suite.
struct ReplayCase {
  const char* name;
  std::string json;
  int status;
  std::string output;  // standard output when valid, the error description otherwise
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would be shown as raw bytes.
void PrintTo(const ReplayCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, ReplaysFixture) {
  const TempDir dir;
  const auto& c = GetParam();
  const auto result = runCli({"replay", "--fixture", dir.write("fixture.json", c.json)});
  EXPECT_EQ(result.status, c.status);
  if (c.status == 0) {
    EXPECT_EQ(result.out, c.output + "\n");
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, errorOutput(c.output));
  }
}

// The hit is printed as 64 lower-case digits whatever spelling the fixture used, which is why
// upper-case, prefixed, shortened and decimal inputs can all share this line.
const std::string kValid =
    std::string("Replay valid: height=614400 nonce=0000000000003105 hit=") + kHit;

// A null tableSize counts as absent and the unknown key "other" is ignored. Giving 70464240
// explicitly yields the same hit as leaving the size out at this height.
INSTANTIATE_TEST_SUITE_P(
    Valid, ReplayTest,
    testing::Values(
        ReplayCase{"worked", fixture(kMessage, "0000000000003105", "614400", kHit), 0, kValid},
        ReplayCase{"upper", fixture(kMessage, "0000000000003105", "614400", kHitUpper), 0, kValid},
        ReplayCase{"null table",
                   fixture(kMessage, "0000000000003105", "614400", kHit,
                           R"(,"tableSize":null,"other":[1,2])"),
                   0, kValid},
        ReplayCase{
            "own table",
            fixture(kMessage, "0000000000003105", "614400", kHit, R"(,"tableSize":70464240)"), 0,
            kValid},
        ReplayCase{"prefixed",
                   fixture(kMessage, "0000000000003105", "614400", std::string("0x") + kHit), 0,
                   kValid},
        ReplayCase{"short hex",
                   fixture(kMessage, "0000000000003105", "614400", std::string(kHit).substr(2)), 0,
                   kValid},
        ReplayCase{"decimal", fixture(kMessage, "0000000000003105", "614400", kHitDecimal), 0,
                   kValid}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest allows only letters, digits and underscores in a parameter name, so "null
      // table" becomes null_table.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(ReplayFixtureTest, CaseOfHexTextIsKeptAsWritten) {
  const TempDir dir;
  std::string upperHit = kHit;
  std::transform(upperHit.begin(), upperHit.end(), upperHit.begin(), ::toupper);
  const auto result =
      runCli({"replay", "--fixture",
              dir.write("f.json",
                        fixture("548C3E602A8F36F8F2738F5F643B02425038044D98543A51CABAA9785E7E864F",
                                "000000000000310A", "614400", upperHit))});
  // A different nonce cannot match, but the message shows both values normalised.
  EXPECT_EQ(result.status, 2);
  // Only the expected half is pinned: it comes out in lower case although the fixture held upper
  // case. The computed hit after "got" is left open.
  EXPECT_TRUE(result.err.starts_with(std::string("error: invalid replay fixture: expected ") +
                                     kHit + ", got "))
      << result.err;

  // The same upper-case hit with the right nonce succeeds, so the failure above comes from the
  // nonce and not from the letter case.
  const auto upper =
      runCli({"replay", "--fixture",
              dir.write("g.json", fixture(kMessage, "0000000000003105", "614400", upperHit))});
  EXPECT_EQ(upper.status, 0) << upper.err;
}

TEST(ReplayFixtureTest, NonceIsPrintedExactlyAsWritten) {
  // The expected hit comes from the same function and the same table size of 1 that the fixture
  // names, so the replay matches by construction and only the printed nonce is in question.
  const auto hit =
      AutolykosV2::hit(*bytesFromHex(kMessage), *bytesFromHex("00000000000031AB"), 614400, 1);
  const ReplayFixture f{kMessage, "00000000000031AB", 614400, 1, hit.hex()};
  EXPECT_EQ(replayFixture(f),
            "Replay valid: height=614400 nonce=00000000000031AB hit=" + hit.hex());
}

// Each case breaks one thing, so the error shown belongs to it. The missing-key cases carry a
// message of only one byte, which shows that keys are checked before lengths. Dropping one digit
// of the message leaves 63, an odd count and so invalid hex; dropping two leaves 62, valid hex for
// 31 bytes. The height 18446744073709551615 is 2^64-1 and fails as a signed 64-bit integer, while
// -1 and 4294967296 (2^32) decode and then fail the 32-bit range.
TEST(ReplayFixtureTest, MalformedFixturesFailWithOneClearError) {
  const TempDir dir;
  struct Case {
    std::string json;
    std::string description;
  };
  const std::string good = fixture(kMessage, "0000000000003105", "614400", kHit);
  const Case cases[] = {
      {"not json", "could not decode fixture: the file is not valid JSON"},
      {"", "could not decode fixture: the file is not valid JSON"},
      {"[1,2]", "could not decode fixture: the top level must be a JSON object"},
      {R"({"nonceHex":"00","height":1,"expectedHitHex":"0"})",
       "could not decode fixture: key \"messageHex\" is missing"},
      {R"({"messageHex":"00","nonceHex":"00","expectedHitHex":"0"})",
       "could not decode fixture: key \"height\" is missing"},
      {R"({"messageHex":"00","nonceHex":"00","height":1})",
       "could not decode fixture: key \"expectedHitHex\" is missing"},
      {R"({"messageHex":5,"nonceHex":"00","height":1,"expectedHitHex":"0"})",
       "could not decode fixture: \"messageHex\" must be a string"},
      {fixture(kMessage, "0000000000003105", "\"614400\"", kHit),
       "could not decode fixture: \"height\" must be a 64-bit integer"},
      {fixture(kMessage, "0000000000003105", "614400.5", kHit),
       "could not decode fixture: \"height\" must be a 64-bit integer"},
      {fixture(kMessage, "0000000000003105", "18446744073709551615", kHit),
       "could not decode fixture: \"height\" must be a 64-bit integer"},
      {fixture(kMessage, "0000000000003105", "614400", kHit, R"(,"tableSize":"5")"),
       "could not decode fixture: \"tableSize\" must be a 64-bit integer"},
      {fixture(std::string(kMessage).substr(1), "0000000000003105", "614400", kHit),
       "invalid replay fixture: invalid hex"},
      {fixture(kMessage, "000000000000310g", "614400", kHit),
       "invalid replay fixture: invalid hex"},
      {fixture(kMessage, "0000000000003105", "614400", "xyz"),
       "invalid replay fixture: invalid hex"},
      {fixture(std::string(kMessage).substr(2), "0000000000003105", "614400", kHit),
       "Autolykos message must contain 32 bytes, got 31"},
      {fixture(kMessage, "00000000003105", "614400", kHit),
       "Autolykos nonce must contain 8 bytes, got 7"},
      {fixture(kMessage, "0000000000003105", "-1", kHit),
       "Autolykos height must fit an unsigned 32-bit value, got -1"},
      {fixture(kMessage, "0000000000003105", "4294967296", kHit),
       "Autolykos height must fit an unsigned 32-bit value, got 4294967296"},
      {fixture(kMessage, "0000000000003105", "614400", kHit, R"(,"tableSize":0)"),
       "Autolykos table size must be positive, got 0"},
      {fixture(kMessage, "0000000000003105", "614401", kHit),
       "invalid replay fixture: expected " + std::string(kHit) + ", got "},
  };
  for (const auto& c : cases) {
    const auto result = runCli({"replay", "--fixture", dir.write("case.json", c.json)});
    EXPECT_EQ(result.status, 2) << c.json;
    EXPECT_EQ(result.out, "") << c.json;
    // A prefix match, because the last case's message goes on with a computed hit that the table
    // does not spell out.
    EXPECT_TRUE(result.err.starts_with("error: " + c.description)) << c.json << "\n" << result.err;
    EXPECT_TRUE(result.err.ends_with(usageText() + "\n"));
  }
}

TEST(ReplayFixtureTest, UnreadablePathsFailWithTheirReason) {
  const TempDir dir;
  const auto missing = runCli({"replay", "--fixture", (dir.path() / "absent.json").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  const auto directory = runCli({"replay", "--fixture", dir.path().string()});
  EXPECT_EQ(directory.status, 2);
  EXPECT_NE(directory.err.find("it is a directory"), std::string::npos) << directory.err;
}

// The source directory macro must expand to a string literal, since it is joined to the path by
// literal concatenation. Matching kValid ties the bundled file to the worked height, nonce and hit
// above.
TEST(ReplayFixtureTest, BundledFixtureReplays) {
  const auto result =
      runCli({"replay", "--fixture", VANTORICK_SOURCE_DIR "/fixtures/replay-614400.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kValid + "\n");
}

}  // namespace
}  // namespace vantorick
