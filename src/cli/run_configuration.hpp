#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_tuning.hpp"
#include "core/gpu/solver_types.hpp"

namespace vantorick {

// The run parameters of a "session_started" event, shared by benchmark and mine.
std::map<std::string, std::string> runConfigurationFields(
    const std::string& profile, const std::string& prebuild,
    const MetalExecutionConfiguration& configuration, DatasetKernel datasetKernel,
    DatasetScheduling datasetScheduling, const CLITuningResolution& tuning);

// The trimmed standard output of /usr/bin/git with these arguments in the current directory,
// or nothing when git cannot run, fails, takes longer than `timeout` or prints invalid UTF-8.
// git runs without optional locks or a file-system monitor, with standard input from
// /dev/null and its standard error discarded.
std::optional<std::string> gitOutput(const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                     const std::string& executable = "/usr/bin/git");

}  // namespace vantorick
