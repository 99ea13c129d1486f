/*
 * Pins the rules that steer autotuning: which sizes are worth trying, when a measured gain counts
 * and when a run has to stop. The checks call static functions and a budget object with literal
 * inputs, and the threadgroup and improvement tables print details of a failing case. Time is
 * passed in as a value, so nothing waits on the real clock.
 */
#include "core/tuning/autotuning_policy.hpp"

#include <gtest/gtest.h>

namespace vantorick {
namespace {

using Sizes = std::vector<std::int64_t>;

TEST(AutotuningPolicyTest, ThreadgroupCandidates) {
  struct Case {
    bool build;
    std::int64_t width, limit;
    Sizes expected;
  };
  // A candidate stays when it is a multiple of the width and no larger than the limit. Width 48
  // divides none of 64, 128 and 256, so the list is empty; width 128 drops 64. The zero and
  // negative widths here exclude nothing by themselves.
  const Case cases[] = {
      {false, 32, 1024, {64, 128, 256}},
      {false, 32, 100, {64}},
      {false, 48, 1024, {}},
      {false, 1, 63, {}},
      {false, 0, 256, {64, 128, 256}},
      {false, 128, 256, {128, 256}},
      {true, 64, 1024, {64, 128, 256}},
      {true, 1, 1024, {32, 64, 128, 256}},
      {true, 16, 31, {}},
      {true, 8, 32, {32}},
      {true, -4, 64, {32, 64}},
  };
  for (const auto& c : cases) {
    const auto got = c.build ? AutotuningPolicy::buildThreadgroupCandidates(c.width, c.limit)
                             : AutotuningPolicy::threadgroupCandidates(c.width, c.limit);
    EXPECT_EQ(got, c.expected) << c.build << " " << c.width << " " << c.limit;
  }
}

TEST(AutotuningPolicyTest, CandidateListsPerProfile) {
  EXPECT_EQ(AutotuningPolicy::batchCandidates(PerformanceProfile::efficiency),
            (Sizes{131072, 262144, 524288}));
  EXPECT_EQ(AutotuningPolicy::batchCandidates(PerformanceProfile::peak),
            (Sizes{524288, 1048576, 2097152, 4194304}));
}

TEST(AutotuningPolicyTest, Median) {
  EXPECT_EQ(AutotuningPolicy::median({3, 1, 2}), 2);
  // An even count averages the two middle values after sorting: 1, 2, 3, 4 gives (2 + 3) / 2.
  EXPECT_EQ(AutotuningPolicy::median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(AutotuningPolicy::median({}), 0);
  EXPECT_EQ(AutotuningPolicy::median({7}), 7);
}

TEST(AutotuningPolicyTest, MeaningfulImprovement) {
  struct Case {
    std::vector<double> baseline, candidate;
    bool expected;
  };
  // Medians are compared: a gain of 2 percent passes while 1.9 does not. Samples 50 and 200 have
  // median 125, so they beat 100 despite one slow run. An empty, zero or negative baseline yields
  // false.
  const Case cases[] = {
      {{100, 100}, {102, 102}, true},
      {{100, 100}, {101.9, 101.9}, false},
      {{}, {1000}, false},
      {{0, 0}, {5, 5}, false},
      {{-3, -1}, {5, 5}, false},
      {{90, 110}, {100, 104}, true},
      {{100, 100}, {50, 200}, true},
      {{100, 100}, {99, 100}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutotuningPolicy::isMeaningfulImprovement(c.baseline, c.candidate,
                                                        AutotuningPolicy::minimumImprovement),
              c.expected)
        << c.baseline.size() << " " << AutotuningPolicy::median(c.candidate);
  }
}

TEST(AutotuningPolicyTest, BudgetHasNoTimeLeftAtTheDeadline) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  const AutotuningBudget budget(std::chrono::seconds(30), now);
  EXPECT_EQ(budget.deadline, now + std::chrono::seconds(30));
  EXPECT_TRUE(budget.hasTimeRemaining(now));
  EXPECT_TRUE(budget.hasTimeRemaining(budget.deadline - std::chrono::microseconds(1)));
  // The deadline is exclusive: one microsecond earlier still counts as time remaining.
  EXPECT_FALSE(budget.hasTimeRemaining(budget.deadline));
  EXPECT_FALSE(budget.hasTimeRemaining(budget.deadline + std::chrono::seconds(1)));
}

TEST(AutotuningPolicyTest, SafetyStopsOnlyAtSeriousAndCritical) {
  EXPECT_FALSE(AutotuningSafety::shouldAbort(ThermalState::nominal));
  EXPECT_FALSE(AutotuningSafety::shouldAbort(ThermalState::fair));
  EXPECT_TRUE(AutotuningSafety::shouldAbort(ThermalState::serious));
  EXPECT_TRUE(AutotuningSafety::shouldAbort(ThermalState::critical));
  // An unknown reading does not stop tuning.
  EXPECT_FALSE(AutotuningSafety::shouldAbort(ThermalState::unknown));
}

}  // namespace
}  // namespace vantorick
