/*
 * Decides which GPU execution settings a command runs with. The device is probed first, because
 * its fingerprint is needed both to check the overrides and to identify the cache record. Then the
 * first source that applies wins: tuning switched off, a cached record, a complete set of
 * overrides, or a live tuning run whose outcome is saved. Each path ends in
 * MetalTuningResolver::resolve, which receives the overrides together with the cached or the fresh
 * configuration, or neither.
 */
#include "cli/command_tuning.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "cli/live_autotuner.hpp"
#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

// Limits the probe did not report are replaced by fixed values, 32 for a width and 1024 for a
// thread maximum, so the fingerprint has no gaps.
GPUArchitectureFingerprint fingerprintOf(const MetalDeviceInfo& info) {
  return GPUArchitectureFingerprint::make(
      info.name, info.architectureName, info.highestKnownAppleFamily, info.generation,
      info.searchThreadExecutionWidth.value_or(32), info.searchPipelineMaxThreads.value_or(1024),
      info.buildThreadExecutionWidth.value_or(32), info.buildPipelineMaxThreads.value_or(1024),
      GPUArchitectureFingerprint::currentOperatingSystemBuild());
}

}  // namespace

// Hashes the file in 64 KiB pieces, so memory use does not grow with the program. A failure to
// open, read or digest gives nothing instead of a partial hash.
std::optional<std::string> executableSHA256() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is tried again; another read error ends the loop with ok false.
      ok = errno == EINTR;
      continue;
    }
    ok = EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) == 1;
  }
  // Closed before the result is examined, so failed reads release the descriptor too.
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  return hex(std::span<const std::uint8_t>(digest, length));
}

CLITuningResolution resolveCommandTuning(const ParsedCommandLine& parsed,
                                         PerformanceProfile profile, const WorkloadKernels& kernels,
                                         bool forceRefresh, TuningEnvironment& environment,
                                         std::ostream& err) {
  const TuningOptions options = parseTuningOptions(parsed, forceRefresh);
  const AutotuneMode mode = options.autotune.mode;
  const MetalExecutionOverrides& overrides = options.overrides;
  const MetalExecutionConfiguration fallback = MetalExecutionConfiguration::safeFallback(profile);

  CLITuningResolution result;
  result.fingerprint = fingerprintOf(environment.backend.probe(kernels));
  validateThreadgroupOverrides(overrides, result.fingerprint);
  result.mode = mode;
  result.cacheURL = autotuneCacheURL(parsed, environment.environment);

  AutotuneCacheIdentity identity;
  // An unreadable executable does not stop tuning; this word then stands in the identity where the
  // digest would.
  identity.binarySHA256 = environment.executableSHA256().value_or("unavailable");
  identity.fingerprint = result.fingerprint;
  identity.profile = profile;
  identity.normalizedOverrides = overrides.normalized();
  identity.workloadSignature = kernels.signature();

  // With tuning off the cache is neither read nor written, and the resolver gets no key.
  if (mode == AutotuneMode::off) {
    result.resolved =
        MetalTuningResolver::resolve(profile, std::nullopt, std::nullopt, overrides, std::nullopt);
    return result;
  }
  const std::string key = identity.key();
  const AutotuneCacheStore store(result.cacheURL, &err);
  // Refresh skips the lookup but still saves its outcome below, replacing what automatic mode
  // would otherwise load.
  if (mode == AutotuneMode::automatic) {
    if (const auto record = store.load(identity)) {
      result.resolved = MetalTuningResolver::resolve(profile, record->configuration, std::nullopt,
                                                     overrides, key);
      result.measurements = record->measurements;
      return result;
    }
  }
  // Resolves from the profile and overrides alone. Nothing is saved, so a failed run leaves no
  // record and a later automatic run can try again.
  const auto untuned = [&] {
    result.resolved =
        MetalTuningResolver::resolve(profile, std::nullopt, std::nullopt, overrides, key);
    return result;
  };
  // Tested after the cache lookup, so a cached record still supplies its measurements even when
  // the overrides are complete.
  if (overrides.isComplete()) return untuned();

  const auto& f = result.fingerprint;
  err << "Autotuning " << f.deviceName << " [" << f.architectureName << ", " << f.familyName()
      << "] for " << text(profile) << ", budget " << options.autotune.budgetSeconds << "s\n"
      << std::flush;
  LiveMetalAutotuner::Setup setup{
      profile,
      overrides,
      kernels,
      AutotuningBudget(std::chrono::seconds(options.autotune.budgetSeconds),
                       environment.clock.now()),
      f,
      overrides.applying(fallback)};
  LiveMetalAutotuner::Outcome outcome;
  // In automatic mode a failed run costs only the tuning: it prints a warning and resolves
  // untuned. Refresh passes the error on, since the caller asked for a new result.
  try {
    LiveMetalAutotuner tuner(std::move(setup), environment.backend, environment.clock,
                             environment.thermal, err);
    outcome = tuner.run();
  } catch (const LiveAutotuneError& error) {
    // A device that computes wrong results must never be used, whatever the mode.
    if (mode == AutotuneMode::refresh ||
        error.kind() == LiveAutotuneError::Kind::consensusMismatch) {
      throw;
    }
    err << "warning: " << error.what() << "; using the safe fallback\n" << std::flush;
    return untuned();
  } catch (const std::exception& error) {
    if (mode == AutotuneMode::refresh) throw;
    err << "warning: " << error.what() << "; using the safe fallback\n" << std::flush;
    return untuned();
  }

  AutotuneRecord record;
  record.identity = identity;
  record.configuration = outcome.configuration;
  record.measurements = outcome.measurements;
  record.tunedAt = std::chrono::floor<std::chrono::seconds>(environment.clock.now());
  // A failed save loses only the record; this run still uses the outcome.
  result.cacheWritten = store.save(record);
  if (!result.cacheWritten) err << "warning: autotuning cache could not be written\n" << std::flush;
  result.resolved =
      MetalTuningResolver::resolve(profile, std::nullopt, outcome.configuration, overrides, key);
  result.measurements = outcome.measurements;
  return result;
}

}  // namespace vantorick
