/*
 * Tunes the execution parameters by walking the ordered steps, skipping those fixed in the setup,
 * and comparing each candidate with configuration_. A winner replaces configuration_, so later
 * candidates and later steps are measured on top of it. Measurements go through the backend, which
 * gets the shared nonce_ and a callback to safetyCheck(). An expired budget or a hot system leaves
 * by exception from any depth, and run() turns only the expired budget into a partial outcome.
 */
#include "cli/live_autotuner.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/stats/soc_temperature.hpp"

namespace vantorick {
namespace {

using Config = MetalExecutionConfiguration;
using Overrides = MetalExecutionOverrides;

// Keeps the ratio's division defined when a baseline is 0: a score of 5 then overflows to infinity
// and is dropped by the isfinite test. A baseline of normal size passes through std::max
// unchanged.
constexpr double kSmallestPositive = std::numeric_limits<double>::denorm_min();

// Six significant digits for the progress line: 1234567.8 becomes 1.23457e+06, and the longest
// such text fits well within 32 bytes.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

std::chrono::system_clock::time_point SystemTuningClock::now() {
  return std::chrono::system_clock::now();
}

// Seconds with a fraction, 12 s and 500000000 ns giving 12.5. The monotonic clock keeps a change
// of the wall clock out of the elapsed time, while the budget is checked against now().
double SystemTuningClock::uptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

ThermalState SystemThermalSource::current() {
  return readThermalState();
}

// The time counts from construction, not from run(). configuration_ must be read from setup_,
// since the parameter has been moved from by then; this works because setup_ is declared first.
LiveMetalAutotuner::LiveMetalAutotuner(Setup setup, TuningBackend& backend, TuningClock& clock,
                                       ThermalSource& thermal, std::ostream& progress)
    : setup_(std::move(setup)),
      backend_(backend),
      clock_(clock),
      thermal_(thermal),
      progress_(progress),
      startedAt_(clock.uptime()),
      configuration_(setup_.configuration) {}

// The order matters, as each step starts from the winners before it: build, search, prefetch, then
// overlap. Both member pointers of a step must name the same parameter, or an override would fix
// the wrong one. The threadgroup limits are capped at 256: a pipeline limit of 1024 gives 256, one
// of 128 stays 128.
std::vector<LiveMetalAutotuner::Step> LiveMetalAutotuner::steps() const {
  const auto& f = setup_.fingerprint;
  using M = AutotuneMeasurement;
  return {
      {"dataset_threadgroup_size", &Config::datasetThreadgroupSize,
       &Overrides::datasetThreadgroupSize,
       AutotuningPolicy::buildThreadgroupCandidates(
           f.buildThreadExecutionWidth,
           std::min<std::int64_t>(f.buildMaxThreadsPerThreadgroup, 256)),
       M::build},
      {"build_chunk_elements", &Config::synchronousBuildChunkElements,
       &Overrides::synchronousBuildChunkElements, AutotuningPolicy::synchronousChunkCandidates,
       M::build},
      {"build_pipeline_depth", &Config::buildPipelineDepth, &Overrides::buildPipelineDepth,
       AutotuningPolicy::pipelineDepthCandidates, M::build},
      {"search_threadgroup_size", &Config::searchThreadgroupSize, &Overrides::searchThreadgroupSize,
       AutotuningPolicy::threadgroupCandidates(
           f.searchThreadExecutionWidth,
           std::min<std::int64_t>(f.searchMaxThreadsPerThreadgroup, 256)),
       M::search},
      {"batch_nonces", &Config::batchNonces, &Overrides::batchNonces,
       AutotuningPolicy::batchCandidates(setup_.profile), M::search},
      {"search_pipeline_depth", &Config::searchPipelineDepth, &Overrides::searchPipelineDepth,
       AutotuningPolicy::pipelineDepthCandidates, M::search},
      {"prefetch_chunk_elements", &Config::prefetchBuildChunkElements,
       &Overrides::prefetchBuildChunkElements, AutotuningPolicy::prefetchChunkCandidates,
       M::prefetch},
      {"prebuild_batch_nonces", &Config::prebuildBatchNonces, &Overrides::prebuildBatchNonces,
       AutotuningPolicy::prebuildBatchCandidates, M::overlap},
  };
}

// The budget is tested before the heat, so when both have run out the caller still gets a partial
// outcome instead of an exception.
void LiveMetalAutotuner::safetyCheck() {
  if (!setup_.budget.hasTimeRemaining(clock_.now())) throw LiveAutotuneError::budgetExpired();
  const ThermalState state = thermal_.current();
  if (AutotuningSafety::shouldAbort(state)) throw LiveAutotuneError::thermalState(state);
}

LiveMetalAutotuner::Outcome LiveMetalAutotuner::run() {
  try {
    // Runs even when every parameter is fixed, so a spent budget is reported in that case too.
    safetyCheck();
    for (const auto& step : steps()) {
      // Tests whether the override is set, not its value: one holding 0 still counts as fixed.
      if (!(setup_.fixed.*step.fixedField)) tune(step);
    }
    finish(true);
  } catch (const LiveAutotuneError& error) {
    // Other kinds are rethrown, and the caller then gets none of the winners found so far.
    if (error.kind() != LiveAutotuneError::Kind::budgetExpired) throw;
    // Earlier winners stay in configuration_. A comparison cut off midway leaves no keys, because
    // tune() stores its results only after all four measurements.
    measurements_["budget_expired"] = 1.0;
    finish(false);
  }
  return {configuration_, measurements_};
}

void LiveMetalAutotuner::finish(bool complete) {
  measurements_["autotune.complete"] = complete ? 1.0 : 0.0;
  measurements_["autotune.elapsed_seconds"] = clock_.uptime() - startedAt_;
}

double LiveMetalAutotuner::measure(AutotuneMeasurement kind, const Config& configuration) {
  MeasurementRequest request;
  request.configuration = configuration;
  request.kernels = setup_.kernels;
  request.profile = setup_.profile;
  // Lets the backend stop in the middle of a long measurement, by the exception that passes
  // through it to run(). It captures this object, so the request must not outlive it.
  request.safetyCheck = [this] { safetyCheck(); };
  request.nonce = &nonce_;
  return backend_.measure(kind, request);
}

void LiveMetalAutotuner::tune(const Step& step) {
  for (const auto value : step.candidates) {
    safetyCheck();
    Config candidate = configuration_;
    candidate.*step.field = value;
    // Saves four measurements that would compare a configuration with itself.
    if (candidate == configuration_) continue;
    // Both pairs are centred on the same moment, so steady drift cancels out: runs of 100, 99, 98
    // and 97 average 98.5 for the baseline and 98.5 for the candidate.
    const double b1 = measure(step.measurement, configuration_);
    const double c1 = measure(step.measurement, candidate);
    const double c2 = measure(step.measurement, candidate);
    const double b2 = measure(step.measurement, configuration_);
    const std::vector<double> baselines{b1, b2}, candidates{c1, c2};
    const double baseline = AutotuningPolicy::median(baselines);
    const double score = AutotuningPolicy::median(candidates);
    // Depth 3 of the search pipeline, for example, gives "search_pipeline_depth.3.baseline".
    const std::string prefix = std::string(step.name) + "." + std::to_string(value);
    measurements_[prefix + ".baseline"] = baseline;
    measurements_[prefix + ".candidate"] = score;
    // A zero baseline would give an infinite ratio, which JSON cannot hold: left out.
    const double ratio = score / std::max(baseline, kSmallestPositive);
    if (std::isfinite(ratio)) measurements_[prefix + ".ratio"] = ratio;
    // Decides on the raw pairs and a minimum gain; the stored ratio is only for the report.
    const bool adopted = AutotuningPolicy::isMeaningfulImprovement(
        baselines, candidates, AutotuningPolicy::minimumImprovement);
    // Read before the adoption, so that the line names the value the baseline ran with.
    const std::int64_t previous = configuration_.*step.field;
    if (adopted) configuration_ = candidate;
    progress_ << "autotune " << step.name << "=" << value << ": baseline " << number(baseline)
              << " (" << step.name << "=" << previous << "), candidate " << number(score) << ", "
              << (adopted ? "adopted" : "not adopted") << '\n'
              << std::flush;
  }
}

}  // namespace vantorick
