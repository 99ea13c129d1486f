#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace vantorick {

// Counters of the solver's GPU work, updated under the solver's state lock.
struct DatasetWorkMetrics {
  std::int64_t coldBuildsCompleted = 0;
  std::int64_t coldBuildsCancelled = 0;
  std::int64_t coldBuildsFailed = 0;
  std::int64_t coldBuildsResumed = 0;
  std::uint64_t coldBuildResumedElements = 0;
  double coldBuildWallSeconds = 0;
  double coldBuildGPUSeconds = 0;
  std::int64_t prefetchBuildsStarted = 0;
  std::int64_t prefetchBuildsCompleted = 0;
  std::int64_t prefetchBuildsCancelled = 0;
  std::int64_t prefetchBuildsFailed = 0;
  std::int64_t prefetchBuildsDiscarded = 0;
  double prefetchBuildWallSeconds = 0;
  double prefetchBuildGPUSeconds = 0;
  double prefetchWastedWallSeconds = 0;
  double prefetchWastedGPUSeconds = 0;
  std::int64_t buildCommandsCompleted = 0;
  double buildCommandWallSeconds = 0;
  double buildCommandGPUSeconds = 0;
  std::int64_t searchCommandsCompleted = 0;
  double searchCommandWallSeconds = 0;
  double searchCommandGPUSeconds = 0;
  double searchCommandWallBusySeconds = 0;
  double searchCommandGPUBusySeconds = 0;

  friend bool operator==(const DatasetWorkMetrics&, const DatasetWorkMetrics&) = default;
};

void to_json(nlohmann::json& json, const DatasetWorkMetrics& metrics);
void from_json(const nlohmann::json& json, DatasetWorkMetrics& metrics);

// Disjoint intervals with their own lock: addInterval gives the part of [a, b] that no
// recorded interval covered yet. A limit keeps only the intervals with the latest starts.
class IntervalAccumulator {
 public:
  struct Interval {
    double start;
    double end;
  };

  explicit IntervalAccumulator(std::size_t limit) : limit_(limit) {}
  double addInterval(double a, double b);
  std::vector<Interval> intervals() const;

 private:
  mutable std::mutex mutex_;  // guards intervals_
  std::vector<Interval> intervals_;
  std::size_t limit_;
};

// Search commands: at most 8 live intervals.
class CommandIntervalUnion : public IntervalAccumulator {
 public:
  CommandIntervalUnion() : IntervalAccumulator(8) {}
};

// The commands of one dataset build: no limit.
class DatasetBuildWallAccumulator : public IntervalAccumulator {
 public:
  DatasetBuildWallAccumulator() : IntervalAccumulator(SIZE_MAX) {}
};

}  // namespace vantorick
