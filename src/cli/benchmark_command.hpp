#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/benchmark_settings.hpp"
#include "cli/command_line.hpp"
#include "cli/command_tuning.hpp"
#include "cli/commands.hpp"
#include "core/gpu/opencl/device.hpp"
#include "core/gpu/solver.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/tuning/autotuning_policy.hpp"

namespace vantorick {

BenchmarkSettings parseBenchmarkSettings(const ParsedCommandLine& parsed);

// How the benchmark obtains its tuning; the command uses the system's resolution.
using BenchmarkTuning = std::function<CLITuningResolution(const ParsedCommandLine&,
                                                          const BenchmarkSettings&, CommandIO&)>;
CLITuningResolution resolveBenchmarkTuning(const ParsedCommandLine& parsed,
                                           const BenchmarkSettings& settings, CommandIO& io);

std::shared_ptr<MetalAutolykosSolver> defaultBenchmarkSolver(
    const std::optional<gpu::Device>& device, const SolverConfiguration& configuration);

// Runs the selected devices together (each with its own tuning, solver and nonce range) and
// reports each and their total.
void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io, const BenchmarkTuning& tuning,
                  const BenchmarkThermalSource& thermal,
                  const BenchmarkSolverFactory& solvers = defaultBenchmarkSolver);

}  // namespace vantorick
