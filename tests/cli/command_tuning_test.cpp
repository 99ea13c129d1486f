/*
 * Runs resolveCommandTuning against a scripted machine and checks where the tuning values come
 * from: explicit options, the cache file, a measurement or the fallback. A test parses its
 * arguments, resolves them in the machine's environment and then looks at the result, the text on
 * the error stream, the cache file and the calls the fake backend recorded. Reusing one machine
 * and cache path over several calls shows whether a later call measured again. The last test needs
 * no fake: it compares the program's digest with the one sha256sum prints.
 */
#include "cli/command_tuning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_test_support.hpp"
#include "core/gpu/solver_error.hpp"
#include "tuning_fakes.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeTuningMachine;
using testing_support::TempDir;

// The parser expects a command first, so "tune" is put in front and tests list just the options.
ParsedCommandLine parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tune");
  return parseCommandLine(arguments);
}

// A value for each of the eight tunable settings, which leaves the tuner nothing to choose. The
// values also appear in the expected configuration and in the normalized overrides below, so
// change them together.
const std::vector<std::string> kAllEight{
    "--threadgroup-size",      "64",    "--dataset-threadgroup-size", "64",
    "--batch-nonces",          "4096",  "--prebuild-batch-nonces",    "2048",
    "--build-chunk-elements",  "65536", "--prefetch-chunk-elements",  "32768",
    "--search-pipeline-depth", "1",     "--build-pipeline-depth",     "3"};

// Takes its first list by value, so appending leaves the shared constants as they are.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Resolution {
  CLITuningResolution result;
  std::string err;
};

// The backend's recorded calls add up over calls with the same machine, which is how a test tells
// a cache hit from a new measurement. The error stream is fresh for each call, so err holds the
// text of that call alone.
Resolution resolve(FakeTuningMachine& machine, const std::vector<std::string>& arguments,
                   PerformanceProfile profile = PerformanceProfile::efficiency,
                   WorkloadKernels kernels = {}, bool forceRefresh = false) {
  std::ostringstream err;
  auto result = resolveCommandTuning(parse(arguments), profile, kernels, forceRefresh,
                                     machine.environment, err);
  return {std::move(result), err.str()};
}

// Gives the what() text of a std::exception, so option, tuner and solver errors can be compared in
// the same way; "no error" means the call returned.
template <typename Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Printed when tuning starts, so its absence marks a run that did not measure. The 120 s is the
// budget used when --autotune-budget is not given.
const std::string kAutotuningLine =
    "Autotuning Scripted GPU [scripted1, unknown] for efficiency, budget 120s\n";

TEST(CommandTuningTest, MissThenSaveThenHit) {
  const TempDir dir;
  // The "cache" directory does not exist yet, so a successful save also shows that the store
  // creates it.
  const std::string cache = (dir.path() / "cache" / "c.json").string();
  FakeTuningMachine machine;
  const auto first = resolve(machine, {"--autotune-cache", cache});
  EXPECT_TRUE(first.err.starts_with(kAutotuningLine)) << first.err;
  EXPECT_TRUE(first.result.cacheWritten);
  EXPECT_EQ(first.result.mode, AutotuneMode::automatic);
  EXPECT_EQ(first.result.cacheURL, cache);
  EXPECT_EQ(first.result.resolved.summaryProvenance(), TuningProvenance::tuned);
  EXPECT_EQ(first.result.resolved.configuration.batchNonces, 524288);  // the scripted winner
  EXPECT_EQ(first.result.measurements.at("autotune.complete"), 1.0);
  EXPECT_EQ(first.result.fingerprint.searchThreadExecutionWidth, 32);
  EXPECT_EQ(first.result.fingerprint.operatingSystemBuild,
            GPUArchitectureFingerprint::currentOperatingSystemBuild());
  // The count after the first run is the baseline: a hit on the second run must leave it
  // unchanged.
  const auto measured = machine.backend.calls.size();
  EXPECT_GT(measured, 0u);

  const auto second = resolve(machine, {"--autotune-cache", cache});
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(machine.backend.calls.size(), measured);
  EXPECT_FALSE(second.result.cacheWritten);
  EXPECT_EQ(second.result.resolved.summaryProvenance(), TuningProvenance::cache);
  EXPECT_EQ(second.result.resolved.configuration, first.result.resolved.configuration);
  EXPECT_EQ(second.result.resolved.cacheKey, first.result.resolved.cacheKey);
  // Measurements are stored with the configuration, so a hit returns them as well.
  EXPECT_EQ(second.result.measurements, first.result.measurements);

  // The key is the identity's: this program's digest, the device, profile, overrides, workload.
  AutotuneCacheIdentity identity;
  // The digest the fake machine reports. The key is rebuilt here from its parts, so a change to
  // any of them, or to how they are normalized, shows up as a different key.
  identity.binarySHA256 = std::string(64, 'd');
  identity.fingerprint = first.result.fingerprint;
  identity.profile = PerformanceProfile::efficiency;
  identity.normalizedOverrides = MetalExecutionOverrides{}.normalized();
  identity.workloadSignature = "u32pair-inline-m/overlap/search";
  EXPECT_EQ(first.result.resolved.cacheKey, identity.key());
  EXPECT_NE(AutotuneCacheStore(cache).load(identity), std::nullopt);

  // Another workload, refresh, or another profile misses or skips the cache.
  const auto otherKernel =
      resolve(machine, {"--autotune-cache", cache}, PerformanceProfile::efficiency,
              {DatasetKernel::baseline, DatasetScheduling::overlap, SearchKernel::search});
  EXPECT_TRUE(otherKernel.err.starts_with(kAutotuningLine));
  const auto refreshed = resolve(machine, {"--autotune-cache", cache, "--autotune", "refresh"});
  EXPECT_TRUE(refreshed.err.starts_with(kAutotuningLine));
  EXPECT_EQ(refreshed.result.mode, AutotuneMode::refresh);
  // forceRefresh outranks the option: with --autotune off the mode is still refresh, and the
  // result is measured and saved.
  const auto forced = resolve(machine, {"--autotune-cache", cache, "--autotune", "off"},
                              PerformanceProfile::efficiency, {}, /*forceRefresh=*/true);
  EXPECT_EQ(forced.result.mode, AutotuneMode::refresh);
  EXPECT_TRUE(forced.result.cacheWritten);
}

TEST(CommandTuningTest, OffNeitherReadsNorWritesTheCache) {
  const TempDir dir;
  const fs::path cache = dir.path() / "cache" / "c.json";
  FakeTuningMachine machine;
  const auto off = resolve(
      machine, {"--autotune-cache", cache.string(), "--autotune", "off", "--batch-nonces", "4096"});
  EXPECT_EQ(off.err, "");
  // Checking the parent directory is stricter than checking the file: off must not even create the
  // place for it.
  EXPECT_FALSE(fs::exists(cache.parent_path()));
  EXPECT_TRUE(machine.backend.calls.empty());
  // No key is worked out when the cache plays no part, unlike the case of eight overrides below,
  // which has one.
  EXPECT_EQ(off.result.resolved.cacheKey, std::nullopt);
  EXPECT_EQ(off.result.mode, AutotuneMode::off);
  EXPECT_TRUE(off.result.measurements.empty());
  EXPECT_EQ(off.result.resolved.configuration.batchNonces, 4096);
  // Provenance is kept per setting: the option given is explicit while the others come from the
  // fallback.
  EXPECT_EQ(off.result.resolved.provenance.at("batch_nonces"), TuningProvenance::explicitValue);
  EXPECT_EQ(off.result.resolved.provenance.at("search_threadgroup_size"),
            TuningProvenance::fallback);
  EXPECT_EQ(machine.backend.probedWith.size(), 1u);  // the device is still probed
}

TEST(CommandTuningTest, AllEightOverridesMeasureAndWriteNothing) {
  // Even refresh, which otherwise forces a measurement, has nothing to measure when the eight
  // settings are given.
  for (const char* mode : {"auto", "refresh"}) {
    const TempDir dir;
    const fs::path cache = dir.path() / "c.json";
    FakeTuningMachine machine;
    const auto all =
        resolve(machine, with({"--autotune-cache", cache.string(), "--autotune", mode}, kAllEight));
    EXPECT_EQ(all.err, "") << mode;
    EXPECT_TRUE(machine.backend.calls.empty()) << mode;
    EXPECT_FALSE(fs::exists(cache)) << mode;
    EXPECT_FALSE(all.result.cacheWritten);
    EXPECT_TRUE(all.result.measurements.empty());
    EXPECT_NE(all.result.resolved.cacheKey, std::nullopt);
    for (const auto& [key, provenance] : all.result.resolved.provenance) {
      EXPECT_EQ(provenance, TuningProvenance::explicitValue) << key;
    }
    // The fields follow the order of kAllEight: the two threadgroup sizes, the two batches, the
    // two chunk sizes, then the search and build depths.
    EXPECT_EQ(all.result.resolved.configuration,
              (MetalExecutionConfiguration{64, 64, 4096, 2048, 65536, 32768, 1, 3}));
  }
}

TEST(CommandTuningTest, UnwritableCacheWarnsAndGoesOn) {
  const TempDir dir;
  // A regular file stands where the cache's directory should be, so creating c.json fails whatever
  // the user's permissions; a read-only directory would not stop root.
  std::ofstream(dir.path() / "file") << "not a directory";
  FakeTuningMachine machine;
  const auto result =
      resolve(machine, {"--autotune-cache", (dir.path() / "file" / "c.json").string()});
  EXPECT_TRUE(result.err.starts_with(kAutotuningLine)) << result.err;
  EXPECT_TRUE(result.err.ends_with("\nwarning: autotuning cache could not be written\n"))
      << result.err;
  EXPECT_FALSE(result.result.cacheWritten);
  // The measured values are still used; the failed save costs just their reuse by a later run.
  EXPECT_EQ(result.result.resolved.summaryProvenance(), TuningProvenance::tuned);
}

TEST(CommandTuningTest, TunerFailuresFallBackInAutoAndFailInRefresh) {
  struct Case {
    std::function<void(FakeTuningMachine&)> arrange;
    std::string description;
    // True for an error that auto must pass on to the caller instead of turning into a warning and
    // the fallback.
    bool fatalInAuto;
  };
  const Case cases[] = {
      {[](auto& m) { m.thermal.state = ThermalState::serious; },
       "autotuning stopped at thermal state 2", false},
      {[](auto& m) {
         m.backend.beforeScore = [](std::size_t) {
           throw LiveAutotuneError::invalidMeasurement("prefetch did not start");
         };
       },
       "autotuning measurement invalid: prefetch did not start", false},
      {[](auto& m) {
         m.backend.beforeScore = [](std::size_t) { throw MetalSolverError::noDevice(); };
       },
       "No Metal device is available", false},
      // A device that computes wrong results must not mine in any mode.
      {[](auto& m) {
         m.backend.beforeScore = [](std::size_t) { throw LiveAutotuneError::consensusMismatch(); };
       },
       "an autotuning candidate failed the Metal/CPU consensus check", true},
  };
  // The two modes get a machine each, since arrange changes the machine and recorded state would
  // carry over. Both share the cache path, and in the cases that fall back the file is checked to
  // be absent before refresh runs.
  for (const auto& c : cases) {
    const TempDir dir;
    const std::string cache = (dir.path() / "c.json").string();
    FakeTuningMachine autoMachine;
    c.arrange(autoMachine);
    if (c.fatalInAuto) {
      EXPECT_EQ(errorOf([&] { resolve(autoMachine, {"--autotune-cache", cache}); }), c.description);
    } else {
      const auto fallback = resolve(autoMachine, {"--autotune-cache", cache});
      EXPECT_EQ(fallback.err,
                kAutotuningLine + "warning: " + c.description + "; using the safe fallback\n");
      EXPECT_EQ(fallback.result.resolved.summaryProvenance(), TuningProvenance::fallback);
      // The key exists although nothing is saved under it. Storing the fallback would let later
      // auto runs hit it and not try to tune again.
      EXPECT_NE(fallback.result.resolved.cacheKey, std::nullopt);
      EXPECT_FALSE(fallback.result.cacheWritten);
      EXPECT_FALSE(fs::exists(cache));
    }
    FakeTuningMachine refreshMachine;
    c.arrange(refreshMachine);
    // Refresh was asked to measure, so it reports the tuner's error itself and has no fallback,
    // whichever failure it is.
    EXPECT_EQ(errorOf([&] {
                resolve(refreshMachine, {"--autotune-cache", cache, "--autotune", "refresh"});
              }),
              c.description);
  }
}

TEST(CommandTuningTest, PartialOutcomeIsSavedAndReused) {
  const TempDir dir;
  const std::string cache = (dir.path() / "c.json").string();
  FakeTuningMachine machine;
  // At 20 s a measurement, a second one would end at 40 s, past the 30 s budget, so the search
  // stops before it is complete.
  machine.backend.secondsPerMeasurement = 20;
  const auto partial = resolve(machine, {"--autotune-cache", cache, "--autotune-budget", "30"});
  EXPECT_TRUE(partial.result.cacheWritten);
  EXPECT_EQ(partial.result.measurements.at("budget_expired"), 1.0);
  EXPECT_EQ(partial.result.measurements.at("autotune.complete"), 0.0);
  const auto again = resolve(machine, {"--autotune-cache", cache, "--autotune-budget", "30"});
  // An incomplete result counts as a hit: the next run neither prints the tuning line nor
  // measures, and budget_expired comes back from the file.
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.result.resolved.summaryProvenance(), TuningProvenance::cache);
  EXPECT_EQ(again.result.measurements.at("budget_expired"), 1.0);
}

TEST(CommandTuningTest, OptionsFailBeforeTheDeviceAndThreadgroupsAfterIt) {
  struct Case {
    std::vector<std::string> arguments;
    std::string description;
    // How often the device was probed before the error. Syntax and fixed ranges are checked
    // without a device (0), but threadgroup sizes depend on the limits of its pipelines (1).
    std::size_t probes;
  };
  const Case cases[] = {
      {{"--autotune", "sometimes"}, "invalid argument: --autotune must be auto|refresh|off", 0},
      {{"--autotune-budget", "29"}, "invalid argument: --autotune-budget must be in 30...600", 0},
      {{"--batch-nonces", "16777217"},
       "invalid argument: --batch-nonces must be in 1...16777216",
       0},
      {{"--threadgroup-size", "48", "--dataset-threadgroup-size", "8"},
       "invalid argument: --threadgroup-size must be a multiple of 32 and no greater than 1024",
       1},
      {{"--dataset-threadgroup-size", "8"},
       "invalid argument: --dataset-threadgroup-size must be a multiple of 32 and no greater than "
       "512",
       1},
  };
  for (const auto& c : cases) {
    FakeTuningMachine machine;
    // The build pipeline gets a lower limit than the search pipeline's 1024, so the messages show
    // that each size is held to its own pipeline. With 48 and 8 both wrong, the search size is
    // reported first.
    machine.backend.device.buildPipelineMaxThreads = 512;
    EXPECT_EQ(errorOf([&] { resolve(machine, c.arguments); }), c.description);
    EXPECT_EQ(machine.backend.probedWith.size(), c.probes) << c.description;
  }
  // A failing probe reaches the caller even with off, because that mode probes the device too.
  FakeTuningMachine broken;
  broken.backend.probeFailure = std::runtime_error("No Metal device is available");
  EXPECT_EQ(errorOf([&] {
              resolve(broken, {"--autotune", "off"});
            }),
            "No Metal device is available");
}

TEST(CommandTuningTest, FingerprintDefaultsAndUnavailableDigest) {
  const TempDir dir;
  FakeTuningMachine machine;
  // Resets the scripted device, so the pipeline widths and limits are not set by this test; the
  // fingerprint is expected to hold 32 and 1024 for them.
  machine.backend.device = MetalDeviceInfo{};
  machine.backend.device.name = "Apple M2 Max";
  machine.backend.device.architectureName = "applegpu_g14s";
  machine.backend.device.highestKnownAppleFamily = 8;
  machine.backend.device.generation = AppleSiliconGeneration::m2;
  // With no digest the identity uses the word "unavailable", so a key can still be formed.
  machine.digest = std::nullopt;
  const auto result =
      resolve(machine, with({"--autotune-cache", (dir.path() / "c.json").string()}, kAllEight));
  const auto& f = result.result.fingerprint;
  EXPECT_EQ(f.searchThreadExecutionWidth, 32);
  EXPECT_EQ(f.searchMaxThreadsPerThreadgroup, 1024);
  EXPECT_EQ(f.buildThreadExecutionWidth, 32);
  EXPECT_EQ(f.buildMaxThreadsPerThreadgroup, 1024);
  EXPECT_EQ(f.familyName(), "apple8");
  EXPECT_EQ(f.generation, AppleSiliconGeneration::m2);
  AutotuneCacheIdentity identity;
  identity.binarySHA256 = "unavailable";
  identity.fingerprint = f;
  identity.profile = PerformanceProfile::efficiency;
  // The text is part of the key and must match exactly: short names in a fixed order that differs
  // from the order of the arguments, joined by semicolons.
  identity.normalizedOverrides =
      "batch=4096;buildChunk=65536;buildDepth=3;datasetTG=64;prefetchChunk=32768;"
      "prebuildBatch=2048;searchDepth=1;searchTG=64";
  identity.workloadSignature = "u32pair-inline-m/overlap/search";
  EXPECT_EQ(result.result.resolved.cacheKey, identity.key());
}

TEST(CommandTuningTest, ExecutableDigestIsTheProgramFilesSHA256) {
  const auto digest = executableSHA256();
  ASSERT_NE(digest, std::nullopt);
  // SHA-256 is 32 bytes, so 64 lower-case hex digits.
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Independently: sha256sum of the same file.
  const std::string command = "sha256sum /proc/" + std::to_string(getpid()) + "/exe";
  // The command names this process by its pid, since /proc/self in the child would lead to
  // sha256sum's own program.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  // sha256sum prints the digest, then the file name, so the first 64 characters are compared.
  EXPECT_EQ(std::string(line).substr(0, 64), *digest);
}

}  // namespace
}  // namespace vantorick
