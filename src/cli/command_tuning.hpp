#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "cli/command_line.hpp"
#include "cli/execution_options.hpp"
#include "cli/tuning_backend.hpp"
#include "core/tuning/autotune_cache.hpp"

namespace vantorick {

// What a GPU command knows about its tuning once resolved.
struct CLITuningResolution {
  ResolvedTuning resolved;
  GPUArchitectureFingerprint fingerprint;
  AutotuneMode mode = AutotuneMode::automatic;
  std::filesystem::path cacheURL;
  bool cacheWritten = false;
  Measurements measurements;
};

// The machine-facing parts of tuning: the GPU, clocks, thermal state, environment and the
// program's digest. Commands use the system's; tests inject their own.
struct TuningEnvironment {
  TuningBackend& backend;
  TuningClock& clock;
  ThermalSource& thermal;
  EnvironmentLookup environment;
  // SHA-256 of the running program, or nothing when it cannot be read.
  std::function<std::optional<std::string>()> executableSHA256;
};

// SHA-256 of /proc/self/exe as 64 lower-case hexadecimal digits.
std::optional<std::string> executableSHA256();

// Option parsing, device probe, cache lookup, live autotuning and the resolver, in that
// order. Progress and warnings go to `err` as single lines.
CLITuningResolution resolveCommandTuning(const ParsedCommandLine& parsed,
                                         PerformanceProfile profile, const WorkloadKernels& kernels,
                                         bool forceRefresh, TuningEnvironment& environment,
                                         std::ostream& err);

// Runs `body` with the system's tuning environment.
template <typename Body>
auto withSystemTuningEnvironment(TuningBackend& backend, Body&& body) {
  SystemTuningClock clock;
  SystemThermalSource thermal;
  TuningEnvironment environment{backend, clock, thermal, processEnvironment,
                                [] { return executableSHA256(); }};
  return body(environment);
}

}  // namespace vantorick
