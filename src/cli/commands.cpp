#include "cli/commands.hpp"

#include "cli/cli_error.hpp"
#include "cli/execution_options.hpp"
#include "cli/usage.hpp"

namespace vantorick {
namespace {

constexpr const char* kNeedsGpu = "the GPU solver";
constexpr std::int64_t kUInt32Max = 4294967295;
constexpr std::int64_t kInt64Max = 9223372036854775807;

}  // namespace

void runTune(const ParsedCommandLine& parsed, CommandIO&) {
  validateOptions(tuneOptions(), parsed);
  const auto profile = parsed.option("profile").value_or("all");
  if (profile != "all" && !fromText<PerformanceProfile>(profile)) {
    throw CLIError::invalidArgument("--profile must be efficiency|peak|all");
  }
  parseDatasetKernel(parsed);
  parseDatasetScheduling(parsed);
  parseSearchKernel(parsed);
  parseTuningOptions(parsed, /*forceRefresh=*/true);
  throw CLIError::unavailable("tune", kNeedsGpu);
}

void runBenchmark(const ParsedCommandLine& parsed, CommandIO&) {
  validateOptions(benchmarkOptions(), parsed);
  const auto duration = parsed.integerOption("duration", 60, 1, kInt64Max);
  const auto height = parsed.integerOption("height", 614399, 0, kUInt32Max);
  const auto interval = parsed.integerOption("height-interval", 0, 0, kInt64Max);
  parsed.optionalIntegerOption("table-size", 1, kUInt32Max);
  parseProfile(parsed);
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
  parseDatasetKernel(parsed);
  parseDatasetScheduling(parsed);
  parseSearchKernel(parsed);
  parseTuningOptions(parsed, /*forceRefresh=*/false);
  throw CLIError::unavailable("benchmark", kNeedsGpu);
}

}  // namespace vantorick
