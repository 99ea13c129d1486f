/*
 * Checks how overlapping time intervals are merged into covered time, and how the dataset work
 * metrics travel through JSON. addInterval returns only the length that was not covered before, so
 * its results sum to the length of the union. The other tests compare a bounded union with an
 * accumulator that keeps all ten intervals, and pin the JSON field count and strict decoding.
 */
#include "core/gpu/work_metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantorick {
namespace {

TEST(IntervalUnionTest, NewCoverageAddsUpToTheUnion) {
  CommandIntervalUnion u;
  EXPECT_DOUBLE_EQ(u.addInterval(1, 3), 2);
  // 2 to 3 is already covered, so only 3 to 4 counts.
  EXPECT_DOUBLE_EQ(u.addInterval(2, 4), 1);
  // Adds 0 to 1 and 4 to 5 around the covered 1 to 4.
  EXPECT_DOUBLE_EQ(u.addInterval(0, 5), 2);
  ASSERT_EQ(u.intervals().size(), 1u);
  EXPECT_DOUBLE_EQ(u.intervals()[0].start, 0);
  EXPECT_DOUBLE_EQ(u.intervals()[0].end, 5);
  EXPECT_DOUBLE_EQ(u.addInterval(7, 6), 1);  // reversed bounds
  EXPECT_DOUBLE_EQ(u.addInterval(5, 6), 1);  // fills the gap; touching intervals merge
  ASSERT_EQ(u.intervals().size(), 1u);
  EXPECT_DOUBLE_EQ(u.intervals()[0].end, 7);
}

TEST(IntervalUnionTest, SearchUnionKeepsTheEightLatest) {
  CommandIntervalUnion search;
  DatasetBuildWallAccumulator build;
  for (int i = 0; i < 10; ++i) {
    search.addInterval(10 * i, 10 * i + 1);
    build.addInterval(10 * i, 10 * i + 1);
  }
  const auto live = search.intervals();
  ASSERT_EQ(live.size(), 8u);
  // Of the starts 0, 10, ... 90, dropping the two earliest leaves 20 as the minimum; searching for
  // it avoids relying on the order of the intervals.
  EXPECT_DOUBLE_EQ(
      std::min_element(live.begin(), live.end(), [](auto a, auto b) { return a.start < b.start; })
          ->start,
      20);
  EXPECT_EQ(build.intervals().size(), 10u);
}

TEST(WorkMetricsTest, JsonHasEveryFieldAndRoundTrips) {
  DatasetWorkMetrics m;
  m.coldBuildsCompleted = 3;
  // The largest 64-bit value would not survive a detour through a double or a signed integer.
  m.coldBuildResumedElements = 18446744073709551615ULL;
  m.searchCommandGPUBusySeconds = 0.25;
  const nlohmann::json json = m;
  EXPECT_EQ(json.size(), 24u);
  EXPECT_EQ(json.at("coldBuildsCompleted"), 3);
  EXPECT_EQ(json.get<DatasetWorkMetrics>(), m);
  auto missing = json;
  missing.erase("prefetchWastedGPUSeconds");
  EXPECT_THROW(missing.get<DatasetWorkMetrics>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace vantorick
