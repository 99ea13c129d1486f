/*
 * Converts the work counters to and from JSON, and measures busy time without counting overlapping
 * commands twice. One macro list of fields drives both conversions, so they cannot drift apart.
 * The interval code is independent of the counters and takes its own lock; adding up what
 * addInterval returns gives the length of the union, as long as no interval has been trimmed.
 */
#include "core/gpu/work_metrics.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantorick {

// Each name is both the struct member and the JSON key, so a rename changes the stored format. A
// member missing here is silently neither written nor read.
#define VK_METRIC_FIELDS(X)                                                                    \
  X(coldBuildsCompleted)                                                                       \
  X(coldBuildsCancelled)                                                                       \
  X(coldBuildsFailed)                                                                          \
  X(coldBuildsResumed)                                                                         \
  X(coldBuildResumedElements)                                                                  \
  X(coldBuildWallSeconds)                                                                      \
  X(coldBuildGPUSeconds)                                                                       \
  X(prefetchBuildsStarted)                                                                     \
  X(prefetchBuildsCompleted)                                                                   \
  X(prefetchBuildsCancelled) X(prefetchBuildsFailed) X(prefetchBuildsDiscarded)                \
      X(prefetchBuildWallSeconds) X(prefetchBuildGPUSeconds) X(prefetchWastedWallSeconds)      \
          X(prefetchWastedGPUSeconds) X(buildCommandsCompleted) X(buildCommandWallSeconds)     \
              X(buildCommandGPUSeconds) X(searchCommandsCompleted) X(searchCommandWallSeconds) \
                  X(searchCommandGPUSeconds) X(searchCommandWallBusySeconds)                   \
                      X(searchCommandGPUBusySeconds)

void to_json(nlohmann::json& json, const DatasetWorkMetrics& metrics) {
  json = nlohmann::json::object();
#define VK_WRITE(field) json[#field] = metrics.field;
  VK_METRIC_FIELDS(VK_WRITE)
#undef VK_WRITE
}

void from_json(const nlohmann::json& json, DatasetWorkMetrics& metrics) {
// at() throws on a missing key, and the fields read before it keep their new values; unknown keys
// are ignored.
#define VK_READ(field) json.at(#field).get_to(metrics.field);
  VK_METRIC_FIELDS(VK_READ)
#undef VK_READ
}

// With [0, 4] and [6, 9] recorded, adding [3, 7] finds 1 + 1 seconds covered, returns 2 and leaves
// the single interval [0, 9]. The ends may come in either order.
double IntervalAccumulator::addInterval(double a, double b) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  std::lock_guard lock(mutex_);
  double covered = 0, mergedLo = lo, mergedHi = hi;
  std::vector<Interval> kept;
  kept.reserve(intervals_.size() + 1);
  for (const auto& interval : intervals_) {
    // Strict comparisons make touching intervals merge: [0, 2] and [2, 5] become [0, 5], with
    // nothing counted as covered.
    if (interval.end < mergedLo || interval.start > mergedHi) {
      kept.push_back(interval);
    } else {
      // Clips to lo and hi, not to the merged bounds, which may already reach beyond the new
      // interval.
      covered += std::max(0.0, std::min(interval.end, hi) - std::max(interval.start, lo));
      mergedLo = std::min(mergedLo, interval.start);
      mergedHi = std::max(mergedHi, interval.end);
    }
  }
  kept.push_back({mergedLo, mergedHi});
  // Sorting is needed only here, to drop the earliest starts. Time in a dropped interval counts as
  // new if it is added again.
  if (kept.size() > limit_) {
    std::sort(kept.begin(), kept.end(),
              [](const Interval& x, const Interval& y) { return x.start < y.start; });
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit_));
  }
  intervals_ = std::move(kept);
  // Rounding in the sum could otherwise give a tiny negative duration.
  return std::max(0.0, (hi - lo) - covered);
}

std::vector<IntervalAccumulator::Interval> IntervalAccumulator::intervals() const {
  std::lock_guard lock(mutex_);
  return intervals_;
}

}  // namespace vantorick
