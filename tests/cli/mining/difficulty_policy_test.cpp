/*
 * Checks how DifficultyPolicy turns a job's target and a pool's difficulty into a share target,
 * and how answers to shares change that difficulty's state. The policy keeps no running state of
 * its own: the caller holds a PoolDifficulty, passes it in and stores the one it gets back. Tables
 * of cases cover the three rules, and the last test covers what survives a new connection.
 */
#include "cli/mining/difficulty_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace vantorick {

// Found by the test framework through the type's namespace.
void PrintTo(const PoolDifficulty& pool, std::ostream* out) {
  *out << "{" << pool.value << ", " << (pool.ignored ? "ignored" : "applied") << ", streak "
       << pool.lowDifficultyStreak << "}";
}

namespace {

constexpr auto automatic = DifficultyRule::automatic;
constexpr auto multiply = DifficultyRule::multiply;
constexpr auto ignore = DifficultyRule::ignore;

// Byte 0 is the most significant, so the index counts back from 31. For bit 202, byte 31 - 25 = 6
// gets 1 << 2 = 4. The bit must lie in 0 to 255, or the index leaves the array.
UInt256 powerOfTwo(int bit) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  return UInt256::fromBigEndian(bytes);
}

TEST(DifficultyPolicy, TheRuleAndTheFallbackDecideTheShareTarget) {
  const struct {
    DifficultyRule rule;
    double difficulty;
    bool ignored;
    bool jobClamped;
    bool applies;
    UInt256 target;
    double appliedDifficulty;
    bool clamped;
  } cases[] = {
      {automatic, 4, false, false, true, powerOfTwo(202), 4, false},
      {automatic, 4, true, false, false, powerOfTwo(200), 1, false},
      {automatic, 1, false, false, true, powerOfTwo(200), 1, false},
      {multiply, 4, false, false, true, powerOfTwo(202), 4, false},
      {multiply, 4, true, false, true, powerOfTwo(202), 4, false},  // no fallback
      {ignore, 4, false, false, false, powerOfTwo(200), 1, false},
      {ignore, 4, false, true, false, powerOfTwo(200), 1, true},  // the job's own clamp
      {multiply, 1e80, false, false, true, UInt256::max(), 1e80, true},
      {automatic, 0.5, false, true, true, powerOfTwo(199), 0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text(c.rule)) + " difficulty " + std::to_string(c.difficulty) +
                 (c.ignored ? " ignored" : ""));
    const DifficultyPolicy policy(c.rule);
    const PoolDifficulty pool{c.difficulty, c.ignored, 0};
    EXPECT_EQ(policy.applies(pool), c.applies);
    // A difficulty that applies multiplies the job's target: 2^200 times 4 is 2^202, and times 0.5
    // is 2^199. Times 1e80 it would pass 256 bits, so it becomes the maximum and counts as
    // clamped. One that does not apply leaves the job's target and reports difficulty 1. A clamp
    // already made on the job stays reported in either case.
    const JobShareTarget target = policy.shareTarget(powerOfTwo(200), c.jobClamped, pool);
    EXPECT_EQ(target.value, c.target);  // powers of two multiply exactly
    EXPECT_EQ(target.difficulty, c.appliedDifficulty);
    EXPECT_EQ(target.clamped, c.clamped);
  }
}

// Answers to shares, in order, and the state each rule ends in.
TEST(DifficultyPolicy, LowDifficultyRejectionsBetweenTheTargetsEndTheAutomaticRule) {
  struct Answer {
    // True for a share that misses the job's own target and so relies on the multiplied one. Only
    // such a share shows whether the pool honours its difficulty.
    bool beyondJobTarget;
    bool accepted;
    std::string kind;
  };
  const Answer low{true, false, "low_difficulty"};
  const Answer acceptedBetween{true, true, ""};
  const Answer lowButMetJobTarget{false, false, "low_difficulty"};
  const Answer duplicate{true, false, "duplicate"};
  const struct {
    const char* name;
    DifficultyRule rule;
    std::vector<Answer> answers;
    PoolDifficulty expected;
    // Counted from zero, so three low answers in a row give 2.
    int fellBackAt;  // the answer after which the rule fell back; -1 for never
  } cases[] = {
      {"three in a row", automatic, {low, low, low}, {4, true, 3}, 2},
      {"two are not enough", automatic, {low, low}, {4, false, 2}, -1},
      {"an acceptance starts again",
       automatic,
       {low, low, acceptedBetween, low, low},
       {4, false, 2},
       -1},
      {"other kinds and shares below the job target say nothing",
       automatic,
       {low, duplicate, lowButMetJobTarget, low},
       {4, false, 2},
       -1},
      {"the fallback holds for the session",
       automatic,
       {low, low, low, low, acceptedBetween},
       {4, true, 0},
       2},
      {"multiply never falls back", multiply, {low, low, low, low}, {4, false, 0}, -1},
      {"ignore never counts", ignore, {low, low, low}, {4, false, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DifficultyPolicy policy(c.rule);
    PoolDifficulty pool{4, false, 0};
    int fellBackAt = -1;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const auto& answer = c.answers[i];
      // The old state is kept beside the new one because fellBack compares the two. With an
      // acceptance in the middle, the streak runs 1, 2, 0, 1, 2 and never reaches three.
      const PoolDifficulty next =
          policy.answered(pool, answer.beyondJobTarget, answer.accepted, answer.kind);
      if (DifficultyPolicy::fellBack(pool, next)) {
        // Later low answers must not report the fallback again, as the case with four in a row
        // checks.
        EXPECT_EQ(fellBackAt, -1) << "fell back twice";
        fellBackAt = static_cast<int>(i);
      }
      pool = next;
    }
    EXPECT_EQ(pool, c.expected);
    EXPECT_EQ(fellBackAt, c.fellBackAt);
    // The ignored flag is needed here because the ignore rule never applies, yet it has not fallen
    // back.
    EXPECT_EQ(fellBackAt >= 0, c.expected.ignored && !policy.applies(pool));
  }
}

TEST(DifficultyPolicy, ANewConnectionStartsAtOneAndKeepsTheFallback) {
  // Only the value is reset, from 8 to 1; the fallback and the streak carry over. The policy
  // therefore still does not apply, whereas difficulty 1 without the fallback would.
  const PoolDifficulty connected = DifficultyPolicy::connected({8, true, 3});
  EXPECT_EQ(connected, (PoolDifficulty{1, true, 3}));
  EXPECT_FALSE(DifficultyPolicy(automatic).applies(connected));
}

}  // namespace
}  // namespace vantorick
