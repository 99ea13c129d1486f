#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "cli/command_line.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/pow/ergo_address.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

// The value of a choice option, or its default; an unknown text fails with
// "--name must be " and every case text in declaration order joined by "|".
template <typename E>
E parseChoice(const ParsedCommandLine& parsed, std::string_view name, E defaultValue) {
  const auto value = parsed.option(name);
  if (!value) return defaultValue;
  if (const auto choice = fromText<E>(*value)) return *choice;
  throw CLIError::invalidArgument("--" + std::string(name) + " must be " + joinedCaseTexts<E>("|"));
}

DatasetKernel parseDatasetKernel(const ParsedCommandLine& parsed);
DatasetScheduling parseDatasetScheduling(const ParsedCommandLine& parsed);
SearchKernel parseSearchKernel(const ParsedCommandLine& parsed);

MetalExecutionOverrides parseExecutionOverrides(const ParsedCommandLine& parsed);

// Not set when absent; any value off mainnet is refused.
std::optional<std::int64_t> donationPercent(ErgoNetwork network, const ParsedCommandLine& parsed);

// The autotune mode and budget, read before any GPU work.
struct AutotuneSettings {
  AutotuneMode mode = AutotuneMode::automatic;
  std::int64_t budgetSeconds = 120;
};
AutotuneSettings parseAutotuneSettings(const ParsedCommandLine& parsed, bool forceRefresh);

// Everything of the tuning resolution that needs no GPU, in the order it is checked.
struct TuningOptions {
  AutotuneSettings autotune;
  MetalExecutionOverrides overrides;
};
TuningOptions parseTuningOptions(const ParsedCommandLine& parsed, bool forceRefresh);

PerformanceProfile parseProfile(const ParsedCommandLine& parsed);

// Threadgroup overrides against the device's limits (a width of 0 or less fits nothing).
void validateThreadgroupOverrides(const MetalExecutionOverrides& overrides,
                                  const GPUArchitectureFingerprint& fingerprint);

// Looks up an environment variable; the real one is getenv.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// HOME, else the password database's home directory of this user.
std::filesystem::path homeDirectory(const EnvironmentLookup& environment);

// --autotune-cache with a leading "~" or "~/" expanded and "." and ".." removed, else the
// default cache location.
std::filesystem::path autotuneCacheURL(const ParsedCommandLine& parsed,
                                       const EnvironmentLookup& environment);

}  // namespace vantorick
