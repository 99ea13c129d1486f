#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/tuning_backend.hpp"
#include "core/common/error.hpp"
#include "core/tuning/autotune_cache.hpp"
#include "core/tuning/autotuning_policy.hpp"

namespace vantorick {

class LiveAutotuneError : public Error {
 public:
  enum class Kind { thermalState, invalidMeasurement, budgetExpired, consensusMismatch };

  static LiveAutotuneError thermalState(ThermalState state) {
    return {Kind::thermalState,
            "autotuning stopped at thermal state " + std::to_string(static_cast<int>(state))};
  }
  static LiveAutotuneError invalidMeasurement(const std::string& text) {
    return {Kind::invalidMeasurement, "autotuning measurement invalid: " + text};
  }
  static LiveAutotuneError budgetExpired() {
    return {Kind::budgetExpired, "autotuning budget expired"};
  }
  static LiveAutotuneError consensusMismatch() {
    return {Kind::consensusMismatch,
            "an autotuning candidate failed the Metal/CPU consensus check"};
  }
  Kind kind() const { return kind_; }

 private:
  LiveAutotuneError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

// Greedy tuning of the eight execution parameters, one after another, each candidate measured
// against the best configuration so far in the order best, candidate, candidate, best. One
// object per run, used from one thread.
class LiveMetalAutotuner {
 public:
  struct Outcome {
    MetalExecutionConfiguration configuration;
    Measurements measurements;
  };

  struct Setup {
    PerformanceProfile profile = PerformanceProfile::efficiency;
    MetalExecutionOverrides fixed;
    WorkloadKernels kernels;
    AutotuningBudget budget;
    GPUArchitectureFingerprint fingerprint;
    MetalExecutionConfiguration configuration;  // the starting point
  };

  // `progress` receives one line per compared candidate.
  LiveMetalAutotuner(Setup setup, TuningBackend& backend, TuningClock& clock,
                     ThermalSource& thermal, std::ostream& progress);

  // The outcome, partial ("budget_expired") when the budget ran out; other failures throw.
  Outcome run();

 private:
  struct Step {
    std::string_view name;
    std::int64_t MetalExecutionConfiguration::*field;
    std::optional<std::int64_t> MetalExecutionOverrides::*fixedField;
    std::vector<std::int64_t> candidates;
    AutotuneMeasurement measurement;
  };
  std::vector<Step> steps() const;
  void safetyCheck();
  void tune(const Step& step);
  double measure(AutotuneMeasurement kind, const MetalExecutionConfiguration& configuration);
  void finish(bool complete);

  Setup setup_;
  TuningBackend& backend_;
  TuningClock& clock_;
  ThermalSource& thermal_;
  std::ostream& progress_;
  double startedAt_;
  MetalExecutionConfiguration configuration_;
  Measurements measurements_;
  std::uint64_t nonce_ = 0;
};

}  // namespace vantorick
