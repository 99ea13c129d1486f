#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace vantorick
