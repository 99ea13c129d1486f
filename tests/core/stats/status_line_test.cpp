/*
 * Checks the wording of the miner's status line and how it shrinks to a given width. The tests
 * start from the snapshot of a fresh store with fixed hash rates, change the fields they are about
 * and compare the formatter's text. candidates gives the wordings from the fullest to the
 * shortest, and format picks among them by width, taking the fullest when no width is given.
 */
#include "core/stats/status_line.hpp"

#include <gtest/gtest.h>

#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using testing_support::makeStore;
using testing_support::ManualEnvironment;

// The store is a temporary that goes at the end of its statement, before the clock its callbacks
// point to. Rates are in hashes per second, so 1.23e6 prints as 1.23 MH/s.
MinerSnapshot baseSnapshot() {
  ManualEnvironment clock;
  MinerSnapshot s = makeStore(clock)->snapshot();
  s.hashrate = 1.23e6;
  s.averageHashrate = 1.5e6;
  s.effectiveHashrate = 1.10e6;
  return s;
}

TEST(StatusLineTest, FullLineWithoutOptionalParts) {
  const auto line = MinerStatusLineFormatter::format(baseSnapshot(), "verified=12", std::nullopt);
  EXPECT_EQ(line,
            "current=  1.23  avg=  1.50  effective=  1.10 MH/s  duty=  0.0%  prefetch=off  "
            "temp=n/a  expected=0.00  luck=n/a  nonces=0  verified=12");
  // An empty suffix still leaves the two separating spaces at the end.
  EXPECT_TRUE(
      MinerStatusLineFormatter::format(baseSnapshot(), "", std::nullopt).ends_with("nonces=0  "));
}

// Until the first hash the line says what the start is doing; without a word from it, the pool's
// state speaks.
TEST(StatusLineTest, TheStartSaysWhatItDoesUntilTheFirstHash) {
  struct Case {
    MinerState state;
    bool poolConnected;
    std::optional<std::string> activity;
    const char* expected;
  };
  // Without an activity, starting splits on poolConnected: connecting before the pool is there,
  // waiting for a job after.
  const Case cases[] = {
      {MinerState::starting, false, "compiling kernels (device 0)", "compiling kernels (device 0)"},
      {MinerState::starting, true, "waiting for a job", "waiting for a job"},
      {MinerState::starting, false, std::nullopt, "connecting"},
      {MinerState::starting, true, std::nullopt, "waiting for a job"},
      {MinerState::buildingDataset, true, "building dataset 45 %", "building dataset 45 %"},
      {MinerState::buildingDataset, true, std::nullopt, "building"},
      {MinerState::searching, true, std::nullopt, "mining"},
  };
  for (const auto& c : cases) {
    MinerSnapshot s = baseSnapshot();
    s.state = c.state;
    s.poolConnected = c.poolConnected;
    s.activity = c.activity;
    EXPECT_EQ(poolStateText(s, std::chrono::steady_clock::now()), c.expected)
        << c.activity.value_or("no activity");
  }
}

TEST(StatusLineTest, PrefetchTemperatureAndDonationPieces) {
  struct Case {
    double progress;
    const char* longPiece;
    const char* shortPiece;
  };
  // Progress is clamped to 0 to 1, so 1.7 prints 100 % and -0.2 prints 0 %. The short piece rounds
  // to whole percents: 0.456 gives 46 %.
  for (const auto& [progress, longPiece, shortPiece] :
       {Case{1.7, "prefetch=100.0%", "pre=100%"}, Case{-0.2, "prefetch=  0.0%", "pre=0%"},
        Case{0.456, "prefetch= 45.6%", "pre=46%"}}) {
    MinerSnapshot s = baseSnapshot();
    s.prefetchHeight = 7;
    s.prefetchProgress = progress;
    const auto lines = MinerStatusLineFormatter::candidates(s, "x");
    EXPECT_NE(lines[0].find(longPiece), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(shortPiece), std::string::npos) << lines[1];
  }
  MinerSnapshot s = baseSnapshot();
  // Only the maximum is set, yet it shows on both sides of the slash: 61.26 becomes 61.3 in the
  // full line and 61 in the shorter ones.
  s.socTemperatureMaximumCelsius = 61.26;
  s.donation.percent = 5;
  s.donation.activeRecipient = MiningRecipient::donation;
  // Luck is accepted over expected shares: 3 / 4 = 75.0 %.
  s.shares.expected = 4;
  s.shares.accepted = 3;
  const auto lines = MinerStatusLineFormatter::candidates(s, "shares=2 verified=1");
  EXPECT_NE(lines[0].find("temp=61.3/61.3C"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("luck= 75.0%  nonces=0  donation=5% role=donation  shares=2"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("temp=61/61C exp=4.00 luck= 75.0% don=5%/d shares=2"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], "cur=1.23 eff=1.10 MH/s pre=off temp=61/61C don=5%/d shares=2 verified=1");
  EXPECT_EQ(lines[3], "1.23/1.10 MH/s pre=off shares=2 verified=1");
  // The last wording shortens the suffix as well: shares=2 verified=1 becomes sh=2 v=1.
  EXPECT_EQ(lines[4], "e=1.10M sh=2 v=1");
}

TEST(StatusLineTest, SelectionByWidth) {
  const MinerSnapshot s = baseSnapshot();
  const std::string suffix = "verified=12";  // 11 characters
  const auto lines = MinerStatusLineFormatter::candidates(s, suffix);
  // The widths below rest on these lengths: 39 is too narrow for 51 characters but holds 34.
  ASSERT_EQ(lines[2].size(), 51u);
  ASSERT_EQ(lines[3].size(), 34u);
  EXPECT_EQ(MinerStatusLineFormatter::format(s, suffix, 39), lines[3]);
  // A line that fills the width exactly still fits.
  EXPECT_EQ(MinerStatusLineFormatter::format(s, suffix, 51), lines[2]);
  EXPECT_EQ(MinerStatusLineFormatter::format(s, suffix, 1000), lines[0]);
  // Widths below 1 count as 1. When even the shortest wording is too long it is cut, so width 5
  // leaves e=1.1.
  EXPECT_EQ(MinerStatusLineFormatter::format(s, suffix, 0), "e");
  EXPECT_EQ(MinerStatusLineFormatter::format(s, suffix, -5), "e");
  EXPECT_EQ(MinerStatusLineFormatter::format(s, suffix, 5), "e=1.1");
}

TEST(StatusLineTest, WidthCountsCharactersNotBytes) {
  const MinerSnapshot s = baseSnapshot();
  const auto lines = MinerStatusLineFormatter::candidates(s, "ü");
  // The letter ü takes two bytes in UTF-8, so the byte size is one above the displayed length; a
  // width counted in bytes would cut the line below.
  EXPECT_EQ(displayLength(lines[4]), lines[4].size() - 1);
  EXPECT_EQ(
      MinerStatusLineFormatter::format(s, "ü", static_cast<long long>(displayLength(lines[4]))),
      lines[4]);
  EXPECT_EQ(displayPrefix("aüb", 2), "aü");
}

}  // namespace
}  // namespace vantorick
