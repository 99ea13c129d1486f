/*
 * Holds the fixed search candidates, the threshold for accepting an improvement, and two stop
 * conditions, one by time and one by heat. The budget and the thermal check only answer when
 * asked, so a search has to poll them between steps.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

// The operating system's thermal state; `unknown` (nothing readable) never stops work.
enum class ThermalState { nominal = 0, fair = 1, serious = 2, critical = 3, unknown = 4 };

// Fixed ingredients of the autotuner's search: candidates, the improvement rule.
namespace AutotuningPolicy {

// A fraction, not a percentage: passed as the threshold, it makes a baseline median of 100 require
// at least 102.
inline constexpr double minimumImprovement = 0.02;
inline const std::vector<std::int64_t> efficiencyBatchCandidates{131072, 262144, 524288};
inline const std::vector<std::int64_t> peakBatchCandidates{524288, 1048576, 2097152, 4194304};
inline const std::vector<std::int64_t> prebuildBatchCandidates{32768, 65536, 131072};
inline const std::vector<std::int64_t> synchronousChunkCandidates{524288, 1048576, 2097152,
                                                                  4194304};
inline const std::vector<std::int64_t> prefetchChunkCandidates{262144, 524288, 1048576, 2097152};
inline const std::vector<std::int64_t> pipelineDepthCandidates{1, 2, 3, 4};

const std::vector<std::int64_t>& batchCandidates(PerformanceProfile profile);
std::vector<std::int64_t> threadgroupCandidates(std::int64_t width, std::int64_t limit);
std::vector<std::int64_t> buildThreadgroupCandidates(std::int64_t width, std::int64_t limit);
double median(std::vector<double> values);
// Throughputs: the candidate's median must reach (1 + threshold) times a positive baseline.
bool isMeaningfulImprovement(const std::vector<double>& baseline,
                             const std::vector<double>& candidate, double threshold);

}  // namespace AutotuningPolicy

// Turns a length of time into a fixed deadline. The clock is never read here; callers pass the
// time in, and both times must come from the system clock.
struct AutotuningBudget {
  using Clock = std::chrono::system_clock;
  Clock::time_point deadline;

  AutotuningBudget(std::chrono::duration<double> seconds, Clock::time_point now)
      : deadline(now + std::chrono::duration_cast<Clock::duration>(seconds)) {}
  // The deadline itself is already too late, so a budget of zero seconds has no time from the
  // start.
  bool hasTimeRemaining(Clock::time_point at) const { return at < deadline; }
};

namespace AutotuningSafety {

// Compares by name because `unknown` has the highest number; a test such as `>= serious` would
// abort on it.
inline bool shouldAbort(ThermalState state) {
  return state == ThermalState::serious || state == ThermalState::critical;
}

}  // namespace AutotuningSafety

}  // namespace vantorick
