/*
 * Runs the tuning resolution on the system's own GPU and clocks and drops the result, so callers
 * get only its side effects: a cache record, messages on io.err, or an exception.
 */
#include "cli/commands.hpp"

#include "cli/cli_error.hpp"
#include "cli/command_tuning.hpp"
#include "cli/execution_options.hpp"
#include "cli/solver_tuning_backend.hpp"
#include "cli/usage.hpp"

namespace vantorick {
void resolveSystemTuning(const ParsedCommandLine& parsed, PerformanceProfile profile,
                         DatasetKernel datasetKernel, DatasetScheduling scheduling,
                         SearchKernel searchKernel, CommandIO& io) {
  // Must outlive the call below, because the environment holds it by reference.
  SolverTuningBackend backend;
  withSystemTuningEnvironment(backend, [&](TuningEnvironment& environment) {
    return resolveCommandTuning(parsed, profile, {datasetKernel, scheduling, searchKernel},
                                /*forceRefresh=*/false, environment, io.err);
  });
}

}  // namespace vantorick
