#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/gpu/opencl/device.hpp"
#include "core/gpu/solver.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/tuning/autotuning_policy.hpp"

namespace vantorick {

// The benchmark's options, checked in the order the command reports them.
struct BenchmarkSettings {
  std::int64_t durationSeconds = 60;
  std::int64_t height = 614399;
  std::int64_t heightIntervalSeconds = 0;
  std::optional<std::int64_t> tableSize;
  PerformanceProfile profile = PerformanceProfile::efficiency;
  std::string prebuild = "off";
  DatasetKernel datasetKernel = DatasetKernel::u32PairInlineM;
  DatasetScheduling datasetScheduling = DatasetScheduling::overlap;
  SearchKernel searchKernel = SearchKernel::search;
  std::optional<std::string> statsFile;
  std::string apiBind = "127.0.0.1:4078";
  // Never printed: goes to the API server only.
  std::optional<std::string> apiToken;
  bool json = false;
  // Chosen after the options are checked (it asks the driver); absent: the system default.
  // With several devices, the one whose tuning is being resolved.
  std::optional<gpu::Device> device;

  bool intervalActive() const { return heightIntervalSeconds >= 1; }
  std::int64_t heightAdvances() const {
    return intervalActive() ? (durationSeconds - 1) / heightIntervalSeconds : 0;
  }
};

// `time` plus whole seconds (any count up to 2^63 - 1), held at the clock's end instead of
// overflowing.
std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point time,
                                                    std::int64_t seconds);

// The thermal state that throttles the efficiency profile; the command reads the system's.
using BenchmarkThermalSource = std::function<ThermalState()>;

// Creates a device's solver; the command uses MetalAutolykosSolver::create.
using BenchmarkSolverFactory = std::function<std::shared_ptr<MetalAutolykosSolver>(
    const std::optional<gpu::Device>&, const SolverConfiguration&)>;

}  // namespace vantorick
