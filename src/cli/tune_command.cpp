/*
 * Runs tuning for one or both profiles and reports the outcome as text or JSON. The profile and
 * kernel options are parsed before the first profile is resolved, so a bad value there costs no
 * measuring time. The profiles are then resolved in turn with the same kernels and a forced
 * refresh. The logic takes its environment as a parameter, and the plain command entry supplies
 * one backed by real solvers.
 */
#include <nlohmann/json.hpp>

#include "cli/cli_error.hpp"
#include "cli/command_tuning.hpp"
#include "cli/commands.hpp"
#include "cli/solver_tuning_backend.hpp"
#include "cli/usage.hpp"

namespace vantorick {
namespace {

nlohmann::json reportJSON(PerformanceProfile profile, const CLITuningResolution& tuning) {
  nlohmann::json measurements = nlohmann::json::object();
  for (const auto& [name, value] : tuning.measurements) {
    // JSON cannot express infinity or NaN, so such measurements are left out here, although the
    // count in the text report still includes them.
    if (std::isfinite(value)) measurements[name] = value;
  }
  return {{"profile", std::string(text(profile))}, {"fingerprint", tuning.fingerprint},
          {"resolved", tuning.resolved},           {"cachePath", tuning.cacheURL.string()},
          {"cacheWritten", tuning.cacheWritten},   {"measurements", measurements}};
}

void printReport(std::ostream& out, PerformanceProfile profile, const CLITuningResolution& tuning) {
  const auto& f = tuning.fingerprint;
  const auto& c = tuning.resolved.configuration;
  out << text(profile) << ": " << f.deviceName << " " << f.architectureName << " " << f.familyName()
      << "\n"
      << "  search: tg=" << c.searchThreadgroupSize << " batch=" << c.batchNonces
      << " depth=" << c.searchPipelineDepth << "\n"
      << "  dataset: tg=" << c.datasetThreadgroupSize
      << " cold-chunk=" << c.synchronousBuildChunkElements
      << " prefetch-chunk=" << c.prefetchBuildChunkElements
      << " prebuild-batch=" << c.prebuildBatchNonces << " depth=" << c.buildPipelineDepth << "\n"
      << "  measurements: " << tuning.measurements.size() << "\n"
      << "  cache: " << tuning.cacheURL.string()
      << " written=" << (tuning.cacheWritten ? "true" : "false") << "\n"
      << std::flush;
}

}  // namespace

void runTuneWith(const ParsedCommandLine& parsed, CommandIO& io, TuningEnvironment& environment) {
  validateOptions(tuneOptions(), parsed);
  const std::string choice = parsed.option("profile").value_or("all");
  std::vector<PerformanceProfile> profiles;
  if (choice == "all") {
    profiles = {PerformanceProfile::efficiency, PerformanceProfile::peak};
  } else if (const auto profile = fromText<PerformanceProfile>(choice)) {
    profiles = {*profile};
  } else {
    throw CLIError::invalidArgument("--profile must be efficiency|peak|all");
  }
  WorkloadKernels kernels;
  kernels.datasetKernel = parseDatasetKernel(parsed);
  kernels.datasetScheduling = parseDatasetScheduling(parsed);
  kernels.searchKernel = parseSearchKernel(parsed);
  const bool json = parsed.hasFlag("json");

  nlohmann::json reports = nlohmann::json::array();
  for (const auto profile : profiles) {
    const auto tuning =
        resolveCommandTuning(parsed, profile, kernels, /*forceRefresh=*/true, environment, io.err);
    // Text reports go out as soon as each profile is done, so a later failure keeps them.
    if (json) {
      // JSON reports are held back because they form a single array, so a failure in a later
      // profile prints none of them. The result is an array even for one profile.
      reports.push_back(reportJSON(profile, tuning));
    } else {
      printReport(io.out, profile, tuning);
    }
  }
  if (json) io.out << reports.dump(2) << '\n';
}

void runTune(const ParsedCommandLine& parsed, CommandIO& io) {
  SolverTuningBackend backend;
  // The backend is a local and the callback captures by reference, so neither may be used after
  // this function returns.
  withSystemTuningEnvironment(
      backend, [&](TuningEnvironment& environment) { runTuneWith(parsed, io, environment); });
}

}  // namespace vantorick
