/*
 * Checks how search batches are gathered into rate records, and how dataset fields and status
 * lines are rendered. The window tests feed made-up batches with fixed start and end times, so
 * every expected sum can be worked out by hand and no clock is involved. A record appears when the
 * window is full or when the caller asks for it with the second argument of add.
 */
#include "cli/batch_window.hpp"

#include <gtest/gtest.h>

#include "core/stats/status_line.hpp"

namespace vantorick {
namespace {

// The defaults give 100 nonces and half a GPU second, so a test spells out only the values it is
// about.
SearchBatch batch(double start, double end, std::int64_t nonces = 100, double gpu = 0.5) {
  SearchBatch b;
  b.nonceCount = nonces;
  b.wallStartTime = start;
  b.wallEndTime = end;
  b.gpuSeconds = gpu;
  return b;
}

TEST(BatchWindowTest, SixteenBatchesGiveOneRecord) {
  BatchWindow window;
  // Fifteen batches leave the window open and the sixteenth closes it. The sums are 16 * 100 =
  // 1600 nonces and 16 * 0.5 = 8 GPU seconds, and the adjoining intervals cover 0 to 16.
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(window.add(batch(i, i + 1), false).has_value());
  const auto record = window.add(batch(15, 16), false);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->nonces, 1600);
  EXPECT_DOUBLE_EQ(record->gpuSeconds, 8);
  EXPECT_DOUBLE_EQ(record->wallSeconds, 16);
  EXPECT_DOUBLE_EQ(record->windowSeconds, 16);
  EXPECT_TRUE(window.empty());
}

// The rate so far covers the batches gathered, overlaps once, and leaves the window as it was.
TEST(BatchWindowTest, TheRateSoFarIsKnownFromTheFirstBatch) {
  BatchWindow window;
  EXPECT_FALSE(window.rateSoFar().has_value());
  window.add(batch(10, 12, 400), false);
  ASSERT_TRUE(window.rateSoFar().has_value());
  // 400 nonces over the 2 s from 10 to 12.
  EXPECT_DOUBLE_EQ(*window.rateSoFar(), 200);
  window.add(batch(11, 14, 600), false);  // overlaps the first: 4 s in all
  // 1000 nonces over the 4 s from 10 to 14; adding up 2 s and 3 s would give 200 instead.
  EXPECT_DOUBLE_EQ(*window.rateSoFar(), 250);
  const auto record = window.flush();
  EXPECT_EQ(record.nonces, 1000);
  EXPECT_DOUBLE_EQ(record.windowSeconds, 4);
  EXPECT_FALSE(window.rateSoFar().has_value());
  // A batch that covers no time gives no rate.
  window.add(batch(20, 20, 100), false);
  EXPECT_FALSE(window.rateSoFar().has_value());
}

TEST(BatchWindowTest, OverlapsCountOnceAcrossWindows) {
  BatchWindow window;
  EXPECT_FALSE(window.add(batch(1, 3), false).has_value());
  // The second batch starts before the first one, so the window must stretch backwards as well: 1
  // to 3 and 0 to 2 together cover 0 to 3.
  const auto first = window.add(batch(0, 2), true);
  ASSERT_TRUE(first.has_value());
  EXPECT_DOUBLE_EQ(first->windowSeconds, 3);
  EXPECT_DOUBLE_EQ(first->wallSeconds, 3);
  const auto second = window.add(batch(2.5, 4), true);
  ASSERT_TRUE(second.has_value());
  // The window's own length is 4 - 2.5 = 1.5 s, but the first record already counted the time up
  // to 3, so only 4 - 3 = 1 s is new wall time.
  EXPECT_DOUBLE_EQ(second->windowSeconds, 1.5);
  EXPECT_DOUBLE_EQ(second->wallSeconds, 1);
}

TEST(BatchWindowTest, EmptyIntervalsAndNegativeGPUTime) {
  BatchWindow window;
  // One interval is empty and the next ends before it starts: both add no time, yet their 10 + 20
  // nonces count. The negative GPU time adds nothing, which leaves 0.25.
  window.add(batch(5, 5, 10, -1), false);
  const auto record = window.add(batch(6, 4, 20, 0.25), true);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->nonces, 30);
  EXPECT_DOUBLE_EQ(record->gpuSeconds, 0.25);
  EXPECT_EQ(record->wallSeconds, 0);
  EXPECT_EQ(record->windowSeconds, 0);
}

// An aborted batch's skipped nonces were never hashed: they are not counted, its time is.
TEST(BatchWindowTest, SkippedNoncesOfAnAbortedBatchAreNotCounted) {
  BatchWindow window;
  auto aborted = batch(1, 2, 100);
  aborted.skippedNonces = 60;
  auto skippedAll = batch(2, 3, 50);
  skippedAll.skippedNonces = 50;
  window.add(batch(0, 1, 100), false);
  window.add(aborted, false);
  const auto record = window.add(skippedAll, true);
  ASSERT_TRUE(record.has_value());
  // 100 + (100 - 60) + (50 - 50) = 140, while the three batches still cover the 3 s from 0 to 3.
  EXPECT_EQ(record->nonces, 140);
  EXPECT_DOUBLE_EQ(record->wallSeconds, 3);
}

TEST(DatasetActivationFieldsTest, WaitIsTrueOnlyForPrefetchedDatasets) {
  struct Case {
    DatasetBuildSource source;
    double wait;
    const char* waited;
  };
  // A wait counts only when the dataset was prefetched and the wait is above zero; the last two
  // cases carry a wait that must be ignored because of their source.
  for (const auto& [source, wait, waited] : {Case{DatasetBuildSource::prefetched, 0.5, "true"},
                                             Case{DatasetBuildSource::prefetched, 0, "false"},
                                             Case{DatasetBuildSource::built, 0.5, "false"},
                                             Case{DatasetBuildSource::cached, 0.5, "false"}}) {
    DatasetBuild build;
    build.tableSize = 65536;
    build.seconds = 1.5;
    build.prefetchWaitSeconds = wait;
    build.source = source;
    const auto fields = datasetActivationFields(build, 614400);
    EXPECT_EQ(fields.at("waited_for_prefetch"), waited);
    EXPECT_EQ(fields.at("height"), "614400");
    EXPECT_EQ(fields.at("table_size"), "65536");
    EXPECT_EQ(fields.at("seconds"), "1.5");
    EXPECT_EQ(fields.at("gpu_seconds"), "0.0");
    EXPECT_EQ(fields.at("source"), text(source));
    // The exact size makes this test fail when a field is added, so that the new field gets its
    // own check.
    EXPECT_EQ(fields.size(), 8u);
  }
}

TEST(StatusPrintingTest, TerminalAndPlainForms) {
  MinerSnapshot snapshot;
  snapshot.sessionID = "00000000-0000-4000-8000-000000000000";
  snapshot.effectiveHashrate = 2e6;
  const std::string suffix = "verified=3";
  const std::string full = MinerStatusLineFormatter::format(snapshot, suffix, std::nullopt);
  EXPECT_EQ(statusLineBytes(snapshot, suffix, {false, 0}), full + "\n");
  // A terminal line begins with a carriage return and the erase-line sequence and has no newline,
  // so the next one overwrites it. A terminal of width 0 is formatted for 79 columns.
  EXPECT_EQ(statusLineBytes(snapshot, suffix, {true, 0}),
            "\r\x1b[2K" + MinerStatusLineFormatter::format(snapshot, suffix, 79));
  // The text is kept one column short of the terminal: these 11 characters fill a width of 12. A
  // width of 1 still shows one character.
  EXPECT_EQ(statusLineBytes(snapshot, suffix, {true, 12}), "\r\x1b[2Ke=2.00M v=3");
  EXPECT_EQ(statusLineBytes(snapshot, suffix, {true, 1}), "\r\x1b[2Ke");
}

}  // namespace
}  // namespace vantorick
