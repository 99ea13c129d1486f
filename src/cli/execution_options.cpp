/*
 * Turns option texts into typed execution settings, and finds the home folder and the autotune
 * cache. The parse functions fall back to a default or an unset value when an option is absent and
 * throw CLIError for text they cannot accept. parseTuningOptions needs no device, while
 * validateThreadgroupOverrides runs once a fingerprint with the device's limits is at hand.
 * Environment variables used for paths come through a lookup passed in by the caller.
 */
#include "cli/execution_options.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/tuning/autotune_cache.hpp"

namespace vantorick {

DatasetKernel parseDatasetKernel(const ParsedCommandLine& parsed) {
  // The "dataset-kernel" row in configKeys() shows this default as text, so keep the two in step;
  // the same goes for the scheduling and search kernel defaults below.
  return parseChoice(parsed, "dataset-kernel", DatasetKernel::u32PairInlineM);
}

DatasetScheduling parseDatasetScheduling(const ParsedCommandLine& parsed) {
  return parseChoice(parsed, "dataset-scheduling", DatasetScheduling::overlap);
}

SearchKernel parseSearchKernel(const ParsedCommandLine& parsed) {
  return parseChoice(parsed, "search-kernel", SearchKernel::search);
}

// Checks fixed ranges only. Whether a threadgroup size suits the actual device is left to
// validateThreadgroupOverrides.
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
  // Tests presence, not the amount, so even --donation 0 is refused off mainnet.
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
  // The text is parsed before forceRefresh is considered, so a bad --autotune value fails even
  // when a refresh would override it.
  settings.mode = forceRefresh ? AutotuneMode::refresh : *parsedMode;
  settings.budgetSeconds = parsed.integerOption("autotune-budget", 120, 30, 600);
  return settings;
}

TuningOptions parseTuningOptions(const ParsedCommandLine& parsed, bool forceRefresh) {
  TuningOptions options;
  // Read first, so when both groups hold a bad value the autotune error is the one reported.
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

void validateThreadgroupOverrides(const MetalExecutionOverrides& overrides,
                                  const GPUArchitectureFingerprint& fingerprint) {
  const auto fits = [](std::int64_t size, std::int64_t width, std::int64_t maximum) {
    // With width 32 and maximum 1024, 64 fits, 48 fails (remainder 16) and 2048 is too large.
    // Testing the width first also keeps the modulo from dividing by zero.
    return width > 0 && size <= maximum && size % width == 0;
  };
  const auto message = [](const char* option, std::int64_t width, std::int64_t maximum) {
    return CLIError::invalidArgument(std::string(option) + " must be a multiple of " +
                                     std::to_string(width) + " and no greater than " +
                                     std::to_string(maximum));
  };
  if (const auto size = overrides.searchThreadgroupSize;
      size && !fits(*size, fingerprint.searchThreadExecutionWidth,
                    fingerprint.searchMaxThreadsPerThreadgroup)) {
    throw message("--threadgroup-size", fingerprint.searchThreadExecutionWidth,
                  fingerprint.searchMaxThreadsPerThreadgroup);
  }
  // Dataset sizes are held to the build limits, which may differ from the search limits used
  // above.
  if (const auto size = overrides.datasetThreadgroupSize;
      size && !fits(*size, fingerprint.buildThreadExecutionWidth,
                    fingerprint.buildMaxThreadsPerThreadgroup)) {
    throw message("--dataset-threadgroup-size", fingerprint.buildThreadExecutionWidth,
                  fingerprint.buildMaxThreadsPerThreadgroup);
  }
}

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::filesystem::path homeDirectory(const EnvironmentLookup& environment) {
  // An empty HOME counts as unset.
  if (const auto home = environment("HOME"); home && !home->empty()) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with `found` null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    // pw_dir points into `buffer`; the returned path copies it before the buffer is freed.
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path autotuneCacheURL(const ParsedCommandLine& parsed,
                                       const EnvironmentLookup& environment) {
  const auto given = parsed.option("autotune-cache");
  if (!given) {
    return AutotuneCacheStore::defaultURL(environment("XDG_CACHE_HOME"),
                                          homeDirectory(environment));
  }
  std::string path = *given;
  // Only the user's own "~" is expanded; "~name/..." stays as written.
  if (path == "~" || path.starts_with("~/")) {
    // Dropping only the "~" keeps the slash: with home "/home/me", "~/cache" becomes
    // "/home/me/cache" and "~" becomes "/home/me".
    path = homeDirectory(environment).string() + path.substr(1);
  }
  // Works on the text alone without touching the disk, so "a/../b" becomes "b" even if "a" is a
  // symbolic link.
  return std::filesystem::path(path).lexically_normal();
}

}  // namespace vantorick
