/*
 * Pins down the exact wording of dataset build progress and the stream it goes to. A helper fills
 * a DatasetBuildProgress, which goes either straight to buildProgressText or to a
 * BuildProgressPrinter writing into two string streams. The printer remembers what it last
 * reported, so the order of calls within a test matters.
 */
#include "cli/build_progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantorick {
namespace {

// With the default table of 10000000 elements, 100000 elements are 1%.
DatasetBuildProgress progress(std::int64_t completed, double seconds, std::int64_t initial = 0,
                              std::int64_t height = 1900000, std::int64_t table = 10000000) {
  DatasetBuildProgress p;
  p.height = height;
  p.tableSize = table;
  p.completedElements = completed;
  p.initialElements = initial;
  p.seconds = seconds;
  return p;
}

TEST(BuildProgressTest, TextShowsPercentRateAndTimeLeft) {
  struct Case {
    DatasetBuildProgress progress;
    std::string text;
  };
  auto background = progress(2500000, 2);
  background.background = true;
  // 2500000 elements in 2 s give 1.25 M/s, and the 7500000 left take 6 s. Time left comes from the
  // unrounded rate: 10000 in 10 s prints as 0.00 M/s yet gives 9990 s, 2 h 46 min. With nothing
  // built by this call there is no rate, so both figures are dropped.
  const Case cases[] = {
      {progress(2500000, 2), "dataset 1900000: 25.0% at 1.25 M elements/s, 6 s left"},
      // The rate counts only what this call built.
      {progress(5000000, 1, 4000000), "dataset 1900000: 50.0% at 1.00 M elements/s, 5 s left"},
      {progress(1000000, 10), "dataset 1900000: 10.0% at 0.10 M elements/s, 1 min 30 s left"},
      {progress(10000, 10), "dataset 1900000: 0.1% at 0.00 M elements/s, 2 h 46 min left"},
      {progress(10000000, 4), "dataset 1900000: 100.0% at 2.50 M elements/s"},
      {progress(0, 0), "dataset 1900000: 0.0%"},
      {progress(4000000, 3, 4000000), "dataset 1900000: 40.0%"},
      {background, "dataset 1900000: 25.0% (background build) at 1.25 M elements/s, 6 s left"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildProgressText(c.progress), c.text);
}

TEST(BuildProgressTest, OffATerminalOneLinePerTenPercentOnStandardError) {
  std::ostringstream out, err;
  BuildProgressPrinter printer(out, err, TerminalInfo{}, true);
  // 5% prints nothing, 10% prints, 15% is still in the same ten, 35% prints once for the two tens
  // it passes, 36% is silent.
  for (const std::int64_t completed : {500000, 1000000, 1500000, 3500000, 3600000, 10000000}) {
    printer(progress(completed, 1));
  }
  // Started over (a cancelled build without preservation), then another height.
  printer(progress(1000000, 1));
  printer(progress(200000, 1, 0, 1900001, 1000000));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "dataset 1900000: 10.0% at 1.00 M elements/s, 9 s left\n"
            "dataset 1900000: 35.0% at 3.50 M elements/s, 2 s left\n"
            "dataset 1900000: 100.0% at 10.00 M elements/s\n"
            "dataset 1900000: 10.0% at 1.00 M elements/s, 9 s left\n"
            "dataset 1900001: 20.0% at 0.20 M elements/s, 4 s left\n");
}

TEST(BuildProgressTest, OnATerminalTheStatusLineIsRewrittenWithinTheWidth) {
  std::ostringstream out, err;
  // Width 21 cuts the text to 20 characters, one short of the edge.
  BuildProgressPrinter printer(out, err, TerminalInfo{true, 21}, true);
  printer(progress(2500000, 2));
  printer(progress(5000000, 4));
  EXPECT_EQ(out.str(), "\r\x1b[2Kdataset 1900000: 25.\r\x1b[2Kdataset 1900000: 50.");
  EXPECT_EQ(err.str(), "");

  // Without a status line (JSON output) a terminal gets the lines on standard error.
  std::ostringstream out2, err2;
  BuildProgressPrinter quiet(out2, err2, TerminalInfo{true, 80}, false);
  quiet(progress(10000000, 1));
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "dataset 1900000: 100.0% at 10.00 M elements/s\n");
}

}  // namespace
}  // namespace vantorick
