#include "cli/commands.hpp"

#include "cli/cli_error.hpp"
#include "cli/command_tuning.hpp"
#include "cli/execution_options.hpp"
#include "cli/solver_tuning_backend.hpp"
#include "cli/usage.hpp"

namespace vantorick {
namespace {

constexpr const char* kBenchmarkNeeds = "the benchmark loop";
constexpr std::int64_t kUInt32Max = 4294967295;
constexpr std::int64_t kInt64Max = 9223372036854775807;

}  // namespace

void resolveSystemTuning(const ParsedCommandLine& parsed, PerformanceProfile profile,
                         DatasetKernel datasetKernel, DatasetScheduling scheduling,
                         SearchKernel searchKernel, CommandIO& io) {
  SolverTuningBackend backend;
  withSystemTuningEnvironment(backend, [&](TuningEnvironment& environment) {
    return resolveCommandTuning(parsed, profile, {datasetKernel, scheduling, searchKernel},
                                /*forceRefresh=*/false, environment, io.err);
  });
}

void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(benchmarkOptions(), parsed);
  const auto duration = parsed.integerOption("duration", 60, 1, kInt64Max);
  const auto height = parsed.integerOption("height", 614399, 0, kUInt32Max);
  const auto interval = parsed.integerOption("height-interval", 0, 0, kInt64Max);
  parsed.optionalIntegerOption("table-size", 1, kUInt32Max);
  const auto profile = parseProfile(parsed);
  const auto prebuild = parsed.option("prebuild").value_or("off");
  if (prebuild != "on" && prebuild != "off") {
    throw CLIError::invalidArgument("--prebuild " + prebuild);
  }
  if (interval >= 1 && prebuild != "on") {
    throw CLIError::invalidArgument("--height-interval requires --prebuild on");
  }
  if (prebuild == "on") {
    const std::int64_t advances = interval >= 1 ? (duration - 1) / interval : 0;
    // The last height is built in the background: start + advances + 1.
    if (advances > kUInt32Max || height + advances + 1 > kUInt32Max) {
      throw CLIError::invalidArgument("benchmark height range including prefetch must fit UInt32");
    }
  }
  const auto datasetKernel = parseDatasetKernel(parsed);
  const auto scheduling = parseDatasetScheduling(parsed);
  const auto searchKernel = parseSearchKernel(parsed);
  resolveSystemTuning(parsed, profile, datasetKernel, scheduling, searchKernel, io);
  throw CLIError::unavailable("benchmark", kBenchmarkNeeds);
}

}  // namespace vantorick
