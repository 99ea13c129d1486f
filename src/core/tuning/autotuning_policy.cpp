/*
 * Narrows fixed candidate sizes to those a device can run and compares measured throughputs by
 * their medians. Both threadgroup functions share one filter, and the improvement rule takes its
 * figures from median().
 */
#include "core/tuning/autotuning_policy.hpp"

#include <algorithm>

namespace vantorick::AutotuningPolicy {
namespace {

std::vector<std::int64_t> dividedSizes(std::initializer_list<std::int64_t> sizes,
                                       std::int64_t width, std::int64_t limit) {
  // A width below 2, zero and negatives included, counts as 1, so the modulo never divides by
  // zero.
  const std::int64_t w = width < 2 ? 1 : width;
  std::vector<std::int64_t> result;
  for (const auto size : sizes) {
    if (limit >= size && size % w == 0) result.push_back(size);
  }
  return result;
}

}  // namespace

const std::vector<std::int64_t>& batchCandidates(PerformanceProfile profile) {
  return profile == PerformanceProfile::peak ? peakBatchCandidates : efficiencyBatchCandidates;
}

std::vector<std::int64_t> threadgroupCandidates(std::int64_t width, std::int64_t limit) {
  return dividedSizes({64, 128, 256}, width, limit);
}

std::vector<std::int64_t> buildThreadgroupCandidates(std::int64_t width, std::int64_t limit) {
  return dividedSizes({32, 64, 128, 256}, width, limit);
}

// Sorts its own copy. An even count averages the middle pair: {1, 9, 4, 2} gives (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

bool isMeaningfulImprovement(const std::vector<double>& baseline,
                             const std::vector<double>& candidate, double threshold) {
  if (baseline.empty()) return false;
  const double b = median(baseline);
  // Written negated so that a NaN baseline is rejected too.
  if (!(b > 0)) return false;
  return median(candidate) >= (1 + threshold) * b;
}

}  // namespace vantorick::AutotuningPolicy
