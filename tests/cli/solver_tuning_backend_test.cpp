/*
 * Runs tuning on the real device at three levels: single measurements through SolverTuningBackend,
 * whole tuning runs through LiveMetalAutotuner and resolveCommandTuning, and the built program
 * started from a shell. The in-process tests keep the work small with smallSizes() and a fixed or
 * mostly fixed configuration. Measurements share a nonce counter that the test owns and the
 * backend advances through a pointer. A DeviceResultFault changes device results before they are
 * compared with the CPU, which is how the consensus failures are provoked.
 */
#include "cli/solver_tuning_backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command_line.hpp"
#include "cli/command_tuning.hpp"
#include "cli/live_autotuner.hpp"

namespace vantorick {
namespace {

using Config = MetalExecutionConfiguration;

// Workloads small enough for a CPU device.
MeasurementSizes smallSizes() {
  // The sizes are tied to smallConfiguration(): the warm-up limit is half of its 8192-nonce batch,
  // and the overlap window is exactly one batch. The nonce totals in MeasurementsGiveFiniteRates
  // depend on that window, so change them together.
  MeasurementSizes sizes;
  sizes.activeTableSize = 16384;
  sizes.prefetchActiveTableSize = 4096;
  sizes.prefetchBackgroundTableSize = 16384;
  sizes.overlapBackgroundTableSize = 1 << 20;
  sizes.searchWarmupLimit = 4096;
  sizes.overlapSearchWindow = 8192;
  return sizes;
}

Config smallConfiguration() {
  // Positional values: two threadgroup sizes, nonces per search batch and per prebuild batch, the
  // two build chunk sizes, then the two pipeline depths. TunerRunsOnTheRealDevice sets the same
  // numbers by name.
  return {64, 64, 8192, 2048, 4096, 4096, 2, 2};
}

// The request keeps the address of the caller's counter, so that variable must outlive the
// measurement. Reusing one counter across requests lets a test add up the nonces consumed. The
// kernels stay at their defaults unless the caller changes them afterwards.
MeasurementRequest request(
    const Config& configuration, std::uint64_t& nonce, std::function<void()> safetyCheck = [] {}) {
  MeasurementRequest r;
  r.configuration = configuration;
  r.safetyCheck = std::move(safetyCheck);
  r.nonce = &nonce;
  return r;
}

TEST(SolverTuningBackendTest, ProbeDescribesTheDevicePipelines) {
  SolverTuningBackend backend(smallSizes());
  const auto info = backend.probe({});
  EXPECT_FALSE(info.name.empty());
  // Fatal checks, because the optionals are dereferenced just below.
  ASSERT_TRUE(info.searchThreadExecutionWidth.has_value());
  ASSERT_TRUE(info.buildPipelineMaxThreads.has_value());
  EXPECT_GT(*info.searchThreadExecutionWidth, 0);
  EXPECT_GT(*info.buildPipelineMaxThreads, 0);
}

// Every measurement passes the GPU/CPU consensus check (or has none) and gives a rate.
TEST(SolverTuningBackendTest, MeasurementsGiveFiniteRates) {
  SolverTuningBackend backend(smallSizes());
  std::uint64_t nonce = 0;
  for (const auto kind :
       {AutotuneMeasurement::build, AutotuneMeasurement::search, AutotuneMeasurement::prefetch}) {
    const double value = backend.measure(kind, request(smallConfiguration(), nonce));
    EXPECT_TRUE(std::isfinite(value)) << static_cast<int>(kind);
    EXPECT_GT(value, 0) << static_cast<int>(kind);
  }
  // Four timed batches of 8192 nonces (the warm-up does not advance the nonce).
  EXPECT_EQ(nonce, 4u * 8192);
  // Overlap continues on the same counter: 32768 from the batches above plus one window of 8192
  // gives 40960. Its value may be zero, unlike the three rates before it.
  const double overlap =
      backend.measure(AutotuneMeasurement::overlap, request(smallConfiguration(), nonce));
  EXPECT_TRUE(std::isfinite(overlap));
  EXPECT_GE(overlap, 0);
  EXPECT_EQ(nonce, 4u * 8192 + 8192);
}

// A mismatch would throw, so getting a positive rate back means the comparison ran through with
// this pair of kernels.
TEST(SolverTuningBackendTest, GatherOnlyKernelStillComparesTheDataset) {
  SolverTuningBackend backend(smallSizes());
  std::uint64_t nonce = 0;
  auto r = request(smallConfiguration(), nonce);
  r.kernels.searchKernel = SearchKernel::gatherOnly;
  r.kernels.datasetKernel = DatasetKernel::baseline;
  EXPECT_GT(backend.measure(AutotuneMeasurement::build, r), 0);
}

// A stop requested by the safety check during the build surfaces as that check's error.
TEST(SolverTuningBackendTest, SafetyStopDuringABuildRethrowsItsOwnError) {
  SolverTuningBackend backend(smallSizes());
  std::uint64_t nonce = 0;
  int checks = 0;
  // The first check passes and the second throws, so the stop arrives once the measurement is
  // already under way. The final count of exactly 2 also shows that the check is not called again
  // after it has thrown.
  const auto stopSecond = [&] {
    if (++checks == 2) throw LiveAutotuneError::budgetExpired();
  };
  try {
    backend.measure(AutotuneMeasurement::build, request(smallConfiguration(), nonce, stopSecond));
    FAIL() << "no error";
  } catch (const LiveAutotuneError& error) {
    // The kind must be compared because a consensus mismatch is thrown as the same exception type.
    EXPECT_EQ(error.kind(), LiveAutotuneError::Kind::budgetExpired);
  }
  EXPECT_EQ(checks, 2);
}

// The whole tuner on the real device; which candidate wins is the device's business.
TEST(SolverTuningBackendTest, TunerRunsOnTheRealDevice) {
  SolverTuningBackend backend(smallSizes());
  const auto info = backend.probe({});
  const auto fingerprint = GPUArchitectureFingerprint::make(
      info.name, info.architectureName, info.highestKnownAppleFamily, info.generation,
      *info.searchThreadExecutionWidth, *info.searchPipelineMaxThreads,
      *info.buildThreadExecutionWidth, *info.buildPipelineMaxThreads, "test");
  // Pins six of the eight settings and leaves the two threadgroup sizes open for the tuner to
  // choose.
  MetalExecutionOverrides fixed;
  fixed.batchNonces = 8192;
  fixed.prebuildBatchNonces = 2048;
  fixed.synchronousBuildChunkElements = 4096;
  fixed.prefetchBuildChunkElements = 4096;
  fixed.searchPipelineDepth = 2;
  fixed.buildPipelineDepth = 2;
  SystemTuningClock clock;
  SystemThermalSource thermal;
  std::ostringstream progress;
  // The pins are laid over the safe fallback first, so the starting point already agrees with
  // them; the open threadgroup sizes then start at 64.
  Config start = fixed.applying(Config::safeFallback(PerformanceProfile::efficiency));
  start.searchThreadgroupSize = 64;
  start.datasetThreadgroupSize = 64;
  LiveMetalAutotuner tuner(
      {PerformanceProfile::efficiency, fixed, WorkloadKernels{},
       AutotuningBudget(std::chrono::seconds(240), clock.now()), fingerprint, start},
      backend, clock, thermal, progress);
  const auto outcome = tuner.run();
  EXPECT_TRUE(outcome.configuration.isValid(fingerprint));
  // Applying the pins again changes nothing, which proves that the tuner left every pinned setting
  // alone.
  EXPECT_EQ(fixed.applying(outcome.configuration), outcome.configuration);
  EXPECT_TRUE(outcome.measurements.contains("autotune.complete"));
  std::size_t compared = 0;
  for (const auto& [key, value] : outcome.measurements) {
    EXPECT_TRUE(std::isfinite(value)) << key;
    if (!key.ends_with(".baseline")) continue;
    ++compared;
    // Removes ".baseline", which is 9 characters long, to find the partner key: "x.baseline" must
    // come with "x.candidate".
    const std::string prefix = key.substr(0, key.size() - 9);
    EXPECT_TRUE(outcome.measurements.contains(prefix + ".candidate")) << prefix;
    EXPECT_GT(value, 0) << key;
  }
  // The budget may run out before the first comparison, so at least one is required only of a run
  // that finished.
  if (outcome.measurements.at("autotune.complete") == 1.0) {
    EXPECT_GT(compared, 0u);
  }
  const std::string lines = progress.str();
  // Each comparison writes one progress line, so the newlines must equal the number of baseline
  // keys.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(compared)) << lines;
}

// The device's results pass through a fault before the comparison, as from a faulty kernel:
// the real build and search on the device, then the real check against the CPU reference.
TEST(SolverTuningBackendTest, ADeviceResultTheCPUDisagreesWithFailsTheConsensusCheck) {
  // The fault holds two hooks, the first for the dataset elements and the second for the list of
  // hit nonces; an empty hook leaves its results as the device gave them.
  struct Case {
    std::string name;
    DeviceResultFault fault;
    SearchKernel searchKernel;
    bool mismatch;
  };
  // Flips the lowest bit of one limb, which changes the value whatever it was. Using the last
  // element shows that the comparison reaches the end of the dataset.
  const auto flipLastElement = [](std::vector<UInt256>& elements) {
    auto limbs = elements.back().limbs();
    limbs[0] ^= 1;
    elements.back() = UInt256(limbs);
  };
  const Case cases[] = {
      {"one element differs", {flipLastElement, {}}, SearchKernel::search, true},
      {"the hit is not found", {{}, [](auto& c) { c.clear(); }}, SearchKernel::search, true},
      {"another nonce is a hit",
       {{}, [](auto& c) { c.push_back(43); }},
       SearchKernel::search,
       true},
      // Without hits only the elements are compared.
      {"gather only: the hit is not found",
       {{}, [](auto& c) { c.clear(); }},
       SearchKernel::gatherOnly,
       false},
      {"gather only: one element differs", {flipLastElement, {}}, SearchKernel::gatherOnly, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SolverTuningBackend backend(smallSizes(), std::nullopt, c.fault);
    std::uint64_t nonce = 0;
    auto r = request(smallConfiguration(), nonce);
    r.kernels.searchKernel = c.searchKernel;
    // Either way out is checked: a returned rate is an error when a mismatch was due, and an
    // exception is an error when none was.
    try {
      const double rate = backend.measure(AutotuneMeasurement::build, r);
      EXPECT_FALSE(c.mismatch) << "no error";
      EXPECT_GT(rate, 0);
    } catch (const LiveAutotuneError& error) {
      EXPECT_TRUE(c.mismatch) << error.what();
      EXPECT_EQ(error.kind(), LiveAutotuneError::Kind::consensusMismatch);
    }
  }
}

// One candidate of a real tuning run disagrees with the CPU: tuning fails with the consensus
// error even where other failures fall back to the safe configuration, and nothing is saved.
TEST(SolverTuningBackendTest, ACandidateTheCPUDisagreesWithEndsTuningAndNothingIsSaved) {
  // The counter is shared because the closure is stored in a std::function and may be copied;
  // every copy then counts together, and the test can still read the total after tuning.
  auto checks = std::make_shared<int>(0);
  DeviceResultFault fault;
  fault.elements = [checks](std::vector<UInt256>& elements) {
    // The first call makes the counter 1 and returns; from the second call on, the first element
    // becomes zero.
    if (++*checks < 2) return;  // the first measurement is right
    elements.front() = UInt256::zero();
  };
  SolverTuningBackend backend(smallSizes(), std::nullopt, fault);
  SystemTuningClock clock;
  SystemThermalSource thermal;
  std::string pattern = std::filesystem::temp_directory_path() / "vantorick-consensus-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of the
  // string and not a literal.
  const std::filesystem::path dir = mkdtemp(pattern.data());
  const std::string cache = (dir / "c.json").string();
  // Only HOME is answered, with the temporary directory, so the variables of the user running the
  // test have no influence. The lambda holds dir by reference, so dir must live as long as the
  // environment.
  TuningEnvironment environment{backend, clock, thermal,
                                [&dir](const char* name) -> std::optional<std::string> {
                                  if (std::string(name) == "HOME") return dir.string();
                                  return std::nullopt;
                                },
                                [] { return std::optional<std::string>(std::string(64, 'd')); }};
  // Everything fixed but the search threadgroup size, in sizes a CPU device runs quickly.
  std::vector<std::string> arguments{"tune", "--autotune-cache", cache};
  // These options leave the search threadgroup size as the one setting to compare, so a second
  // measurement, and with it the fault, is reached.
  for (const auto& [option, value] :
       std::vector<std::pair<std::string, std::string>>{{"--batch-nonces", "8192"},
                                                        {"--prebuild-batch-nonces", "2048"},
                                                        {"--build-chunk-elements", "4096"},
                                                        {"--prefetch-chunk-elements", "4096"},
                                                        {"--search-pipeline-depth", "2"},
                                                        {"--build-pipeline-depth", "2"},
                                                        {"--dataset-threadgroup-size", "64"}}) {
    arguments.push_back(option);
    arguments.push_back(value);
  }
  std::ostringstream err;
  // This text stays if nothing is thrown, so a run that wrongly succeeds fails the comparison
  // below.
  std::string message = "no error";
  try {
    resolveCommandTuning(parseCommandLine(arguments), PerformanceProfile::efficiency, {}, false,
                         environment, err);
  } catch (const std::exception& error) {
    message = error.what();
  }
  EXPECT_EQ(message, LiveAutotuneError::consensusMismatch().description());
  // At least two calls prove that the fault was really applied, and that tuning did not fail on
  // the correct first measurement.
  EXPECT_GE(*checks, 2);
  EXPECT_EQ(err.str().find("safe fallback"), std::string::npos) << err.str();
  EXPECT_FALSE(std::filesystem::exists(cache));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorick

namespace vantorick {
namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file
// with mode 0100600 gives 0600. If stat fails, the expectation reports the path and the zeroed
// structure gives 0.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The program itself with the smallest budget: on a CPU device the run usually ends with the
// budget (a partial outcome), which is saved like a complete one.
TEST(TuneExecutableTest, ShortestBudgetTunesAndSavesPrivately) {
  std::string pattern = std::filesystem::temp_directory_path() / "vantorick-tune-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern.data());
  // The directory "new" does not exist yet, so the program has to create it, and its 0700 mode
  // checked below is the program's own doing.
  const auto cache = dir / "new" / "c.json";
  // Standard error goes to a file, which leaves only the JSON report in the pipe; a progress line
  // mixed into it would break the parse.
  const std::string command = std::string(VANTORICK_EXECUTABLE) +
                              " tune --profile efficiency --autotune-budget 30 --json "
                              "--autotune-cache " +
                              cache.string() + " 2>" + (dir / "err").string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (const auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the program to end, so the error file is complete when it is read below. The
  // result is a wait status, and its exit code has meaning only after WIFEXITED holds.
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream errFile(dir / "err");
  std::string firstLine;
  std::getline(errFile, firstLine);
  EXPECT_TRUE(firstLine.starts_with("Autotuning ")) << firstLine;
  EXPECT_TRUE(firstLine.ends_with("] for efficiency, budget 30s")) << firstLine;
  const auto reports = nlohmann::json::parse(out);
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("cacheWritten"), true);
  EXPECT_EQ(reports[0].at("cachePath"), cache.string());
  EXPECT_TRUE(reports[0].at("measurements").contains("autotune.complete"));
  EXPECT_EQ(modeOf(cache.parent_path()), 0700u);
  EXPECT_EQ(modeOf(cache), 0600u);
  EXPECT_EQ(modeOf(cache.string() + ".lock"), 0600u);
  const auto file = nlohmann::json::parse(std::ifstream(cache));
  ASSERT_EQ(file.at("records").size(), 1u);
  // The saved record must hold the configuration that the report calls resolved, so a later run
  // that loads it gets what was printed.
  EXPECT_EQ(file.at("records")[0].at("configuration"),
            reports[0].at("resolved").at("configuration"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorick
