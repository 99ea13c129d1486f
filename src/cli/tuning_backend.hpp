#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/gpu/device_info.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/tuning/autotuning_policy.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

// The kernels and scheduling every solver of a tuning run uses.
struct WorkloadKernels {
  DatasetKernel datasetKernel = DatasetKernel::u32PairInlineM;
  DatasetScheduling datasetScheduling = DatasetScheduling::overlap;
  SearchKernel searchKernel = SearchKernel::search;

  // "u32pair-inline-m/overlap/search"
  std::string signature() const {
    return std::string(text(datasetKernel)) + "/" + std::string(text(datasetScheduling)) + "/" +
           std::string(text(searchKernel));
  }
};

enum class AutotuneMeasurement { build, search, prefetch, overlap };

// One measurement of one configuration.
struct MeasurementRequest {
  MetalExecutionConfiguration configuration;
  WorkloadKernels kernels;
  PerformanceProfile profile = PerformanceProfile::efficiency;
  // Throws to stop the measurement (budget or thermal state); call it between steps.
  std::function<void()> safetyCheck;
  // Base nonce of the run's next timed search batch; timed searches advance it.
  std::uint64_t* nonce = nullptr;
};

// Everything tuning needs from the GPU. The real one drives the solver; tests inject their own.
class TuningBackend {
 public:
  virtual ~TuningBackend() = default;
  // The default device described by a probe solver (pipeline fields set); throws on failure.
  virtual MetalDeviceInfo probe(const WorkloadKernels& kernels) = 0;
  // A throughput score, higher is better, measured on a fresh solver that is released before
  // this returns. Throws solver, Autolykos and LiveAutotuneError failures.
  virtual double measure(AutotuneMeasurement kind, const MeasurementRequest& request) = 0;
};

class TuningClock {
 public:
  virtual ~TuningClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // System uptime in seconds (monotonic).
  virtual double uptime() = 0;
};

class ThermalSource {
 public:
  virtual ~ThermalSource() = default;
  virtual ThermalState current() = 0;
};

// The system's clocks and /sys/class/thermal.
class SystemTuningClock : public TuningClock {
 public:
  std::chrono::system_clock::time_point now() override;
  double uptime() override;
};

class SystemThermalSource : public ThermalSource {
 public:
  ThermalState current() override;
};

}  // namespace vantorick
