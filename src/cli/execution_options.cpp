#include "cli/execution_options.hpp"

namespace vantorick {

DatasetKernel parseDatasetKernel(const ParsedCommandLine& parsed) {
  return parseChoice(parsed, "dataset-kernel", DatasetKernel::u32PairInlineM);
}

DatasetScheduling parseDatasetScheduling(const ParsedCommandLine& parsed) {
  return parseChoice(parsed, "dataset-scheduling", DatasetScheduling::overlap);
}

SearchKernel parseSearchKernel(const ParsedCommandLine& parsed) {
  return parseChoice(parsed, "search-kernel", SearchKernel::search);
}

MetalExecutionOverrides parseExecutionOverrides(const ParsedCommandLine& parsed) {
  constexpr std::int64_t kMaxBatch = 16777216;
  MetalExecutionOverrides overrides;
  overrides.searchThreadgroupSize = parsed.optionalIntegerOption("threadgroup-size", 1, 1024);
  overrides.datasetThreadgroupSize =
      parsed.optionalIntegerOption("dataset-threadgroup-size", 1, 1024);
  overrides.batchNonces = parsed.optionalIntegerOption("batch-nonces", 1, kMaxBatch);
  overrides.prebuildBatchNonces =
      parsed.optionalIntegerOption("prebuild-batch-nonces", 1, kMaxBatch);
  overrides.synchronousBuildChunkElements =
      parsed.optionalIntegerOption("build-chunk-elements", 1, kMaxBatch);
  overrides.prefetchBuildChunkElements =
      parsed.optionalIntegerOption("prefetch-chunk-elements", 1, kMaxBatch);
  overrides.searchPipelineDepth = parsed.optionalIntegerOption("search-pipeline-depth", 1, 4);
  overrides.buildPipelineDepth = parsed.optionalIntegerOption("build-pipeline-depth", 1, 4);
  return overrides;
}

std::optional<std::int64_t> donationPercent(ErgoNetwork network, const ParsedCommandLine& parsed) {
  const auto percent = parsed.optionalIntegerOption("donation", 0, 100);
  if (percent && network != ErgoNetwork::mainnet) {
    throw CLIError::invalidArgument("--donation is supported only on mainnet");
  }
  return percent;
}

AutotuneSettings parseAutotuneSettings(const ParsedCommandLine& parsed, bool forceRefresh) {
  AutotuneSettings settings;
  const auto mode = parsed.option("autotune").value_or("auto");
  const auto parsedMode = fromText<AutotuneMode>(mode);
  if (!parsedMode) throw CLIError::invalidArgument("--autotune must be auto|refresh|off");
  settings.mode = forceRefresh ? AutotuneMode::refresh : *parsedMode;
  settings.budgetSeconds = parsed.integerOption("autotune-budget", 120, 30, 600);
  return settings;
}

TuningOptions parseTuningOptions(const ParsedCommandLine& parsed, bool forceRefresh) {
  TuningOptions options;
  options.autotune = parseAutotuneSettings(parsed, forceRefresh);
  options.overrides = parseExecutionOverrides(parsed);
  return options;
}

PerformanceProfile parseProfile(const ParsedCommandLine& parsed) {
  const auto profile =
      fromText<PerformanceProfile>(parsed.option("profile").value_or("efficiency"));
  if (!profile) throw CLIError::invalidArgument("--profile must be efficiency|peak");
  return *profile;
}

}  // namespace vantorick
