/*
 * Runs the tune command in-process against a scripted machine, and once as the built program, and
 * checks its reports, progress lines, cache file and error texts. The in-process tests go through
 * tune(), which parses the arguments, runs the command on string streams and turns an exception
 * into text. FakeTuningMachine supplies the clock, thermal state, GPU, environment and program
 * digest, and logs probes and measurements, so a test can assert that the device was left alone.
 * Expected sizes and ratios follow from its scoring function, so a change there changes them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_test_support.hpp"
#include "cli/commands.hpp"
#include "tuning_fakes.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeTuningMachine;
using testing_support::TempDir;

// The outcome of one in-process run. A failed run can fill all three fields, since output written
// before the exception is kept.
struct TuneRun {
  std::string out;
  std::string err;
  std::string error;  // the description of a failure, empty on success
};

// The command name goes in front because parseCommandLine gets the whole command line. Parsing
// sits inside the try as well, so a bad option and a failed run both end up in `error`.
TuneRun tune(FakeTuningMachine& machine, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tune");
  std::ostringstream out, err;
  CommandIO io{out, err};
  TuneRun run;
  try {
    runTuneWith(parseCommandLine(arguments), io, machine.environment);
  } catch (const std::exception& error) {
    run.error = error.what();
  }
  // Copied after the catch, not inside the try, so that a report printed before a failure
  // survives; SecondProfileFailureKeepsTheFirstReport depends on it.
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Options and values alternate, and together they fix every tunable setting. The values differ
// from what scripted tuning picks (batch 4096 against 524288, build depth 3 against 2), so a
// report that shows them must have taken them from the command line.
const std::vector<std::string> kAllEight{
    "--threadgroup-size",      "64",    "--dataset-threadgroup-size", "64",
    "--batch-nonces",          "4096",  "--prebuild-batch-nonces",    "2048",
    "--build-chunk-elements",  "65536", "--prefetch-chunk-elements",  "32768",
    "--search-pipeline-depth", "1",     "--build-pipeline-depth",     "3"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TuneCommandTest, TextReportsBothProfilesInOrder) {
  // Leaving out --profile must give the same result as "all", so both forms face the same
  // expectations.
  for (const std::vector<std::string>& profileOption :
       {std::vector<std::string>{}, std::vector<std::string>{"--profile", "all"}}) {
    // A new directory and machine for each pass, so neither sees the other's cache file, clock or
    // call log.
    const TempDir dir;
    const std::string cache = (dir.path() / "c.json").string();
    FakeTuningMachine machine;
    const auto run = tune(machine, with({"--autotune-cache", cache}, profileOption));
    ASSERT_EQ(run.error, "");
    // Reads the number of measurements from the stored record instead of fixing it here. The
    // lookup rebuilds the identity the command stored under, so each field has to match the fake
    // machine: the digest of 64 'd's, widths of 32, limits of 1024 and no overrides. A missing
    // record counts as 0, which the ASSERT_GT checks reject.
    const auto measurementsOf = [&](PerformanceProfile profile) {
      AutotuneCacheIdentity identity;
      identity.binarySHA256 = std::string(64, 'd');
      identity.fingerprint = GPUArchitectureFingerprint::make(
          "Scripted GPU", "scripted1", std::nullopt, std::nullopt, 32, 1024, 32, 1024,
          GPUArchitectureFingerprint::currentOperatingSystemBuild());
      identity.profile = profile;
      identity.normalizedOverrides = MetalExecutionOverrides{}.normalized();
      // Dataset kernel, scheduling and search kernel, in the form signature() returns; these are
      // the values in effect when no kernel option is given.
      identity.workloadSignature = "u32pair-inline-m/overlap/search";
      const auto record = AutotuneCacheStore(cache).load(identity);
      return record ? record->measurements.size() : 0;
    };
    const auto efficiency = measurementsOf(PerformanceProfile::efficiency);
    const auto peak = measurementsOf(PerformanceProfile::peak);
    ASSERT_GT(efficiency, 0u);
    ASSERT_GT(peak, 0u);
    // Comparing the whole text also pins the order, efficiency before peak, and shows that both
    // records went to the same cache file.
    EXPECT_EQ(run.out,
              "efficiency: Scripted GPU scripted1 unknown\n"
              "  search: tg=128 batch=524288 depth=2\n"
              "  dataset: tg=256 cold-chunk=2097152 prefetch-chunk=1048576 prebuild-batch=65536 "
              "depth=2\n"
              "  measurements: " +
                  std::to_string(efficiency) +
                  "\n"
                  "  cache: " +
                  cache +
                  " written=true\n"
                  "peak: Scripted GPU scripted1 unknown\n"
                  "  search: tg=128 batch=4194304 depth=2\n"
                  "  dataset: tg=256 cold-chunk=2097152 prefetch-chunk=1048576 "
                  "prebuild-batch=65536 depth=2\n"
                  "  measurements: " +
                  std::to_string(peak) + "\n  cache: " + cache + " written=true\n");
    // Progress goes to the error stream, which leaves `out` with the reports alone. The second
    // line is searched for with a newline in front, so it must start a line but need not follow
    // the first directly.
    EXPECT_TRUE(
        run.err.starts_with("Autotuning Scripted GPU [scripted1, unknown] for efficiency, "
                            "budget 120s\n"));
    EXPECT_NE(run.err.find("\nAutotuning Scripted GPU [scripted1, unknown] for peak, budget "
                           "120s\n"),
              std::string::npos);
  }
}

TEST(TuneCommandTest, JsonIsAnArrayEvenForOneProfile) {
  const TempDir dir;
  const std::string cache = (dir.path() / "c.json").string();
  FakeTuningMachine machine;
  const auto run = tune(machine, {"--profile", "peak", "--json", "--autotune-cache", cache,
                                  "--autotune-budget", "600"});
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(run.out.ends_with("]\n"));
  const auto reports = nlohmann::json::parse(run.out);
  // Dumping the parsed value gives back the same bytes only if the output is indented by two
  // spaces, has its keys in the library's order and ends in one newline.
  EXPECT_EQ(run.out, reports.dump(2) + "\n");
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report.at("profile"), "peak");
  EXPECT_EQ(report.at("cachePath"), cache);
  EXPECT_EQ(report.at("cacheWritten"), true);
  EXPECT_EQ(report.at("fingerprint").at("deviceName"), "Scripted GPU");
  EXPECT_EQ(report.at("resolved").at("configuration").at("batchNonces"), 4194304);
  EXPECT_EQ(report.at("resolved").at("provenance").at("batch_nonces"), "tuned");
  EXPECT_EQ(report.at("resolved").at("cacheKey").get<std::string>().size(), 64u);
  EXPECT_EQ(report.at("measurements").at("autotune.complete"), 1.0);
  // 4194304 was compared with 2097152, adopted before it (scores are batch + depth).
  const auto& m = report.at("measurements");
  // The search depth is 2 in both runs, so the scores are 2097152 + 2 and 4194304 + 2, and the
  // ratio falls just short of 2.
  EXPECT_EQ(m.at("batch_nonces.4194304.baseline"), 2097154.0);
  EXPECT_EQ(m.at("batch_nonces.4194304.candidate"), 4194306.0);
  EXPECT_DOUBLE_EQ(m.at("batch_nonces.4194304.ratio").get<double>(), 4194306.0 / 2097154.0);
  EXPECT_TRUE(
      run.err.starts_with("Autotuning Scripted GPU [scripted1, unknown] for peak, "
                          "budget 600s\n"));
}

TEST(TuneCommandTest, AllEightOverridesMeasureNothing) {
  const TempDir dir;
  const std::string cache = (dir.path() / "c.json").string();
  FakeTuningMachine machine;
  const auto run =
      tune(machine, with({"--autotune-cache", cache, "--profile", "efficiency"}, kAllEight));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.out,
            "efficiency: Scripted GPU scripted1 unknown\n"
            "  search: tg=64 batch=4096 depth=1\n"
            "  dataset: tg=64 cold-chunk=65536 prefetch-chunk=32768 prebuild-batch=2048 depth=3\n"
            "  measurements: 0\n"
            "  cache: " +
                cache + " written=false\n");
  EXPECT_EQ(run.err, "");
  // `calls` logs measurements, not probes. The device is still probed, since the report prints its
  // name.
  EXPECT_TRUE(machine.backend.calls.empty());
  EXPECT_FALSE(fs::exists(cache));
}

TEST(TuneCommandTest, AutotuneOffHasNoEffectButIsStillValidated) {
  const TempDir dir;
  const std::string cache = (dir.path() / "c.json").string();
  FakeTuningMachine machine;
  const auto off = tune(machine, {"--autotune", "off", "--profile", "efficiency", "--json",
                                  "--autotune-cache", cache});
  ASSERT_EQ(off.error, "");
  EXPECT_EQ(nlohmann::json::parse(off.out)[0].at("cacheWritten"), true);
  EXPECT_FALSE(machine.backend.calls.empty());
  // A second machine, because the first was already probed and its log could not show that the bad
  // value was caught beforehand.
  FakeTuningMachine other;
  EXPECT_EQ(tune(other, {"--autotune", "never"}).error,
            "invalid argument: --autotune must be auto|refresh|off");
  EXPECT_TRUE(other.backend.probedWith.empty());
}

TEST(TuneCommandTest, ChecksRunInOrderBeforeTheDevice) {
  // Cases with two wrong options show which check comes first: --profile before --dataset-kernel,
  // and that before --search-kernel.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--profile", "fast"}, "invalid argument: --profile must be efficiency|peak|all"},
      {{"--profile", "fast", "--dataset-kernel", "x"},
       "invalid argument: --profile must be efficiency|peak|all"},
      {{"--dataset-kernel", "x", "--search-kernel", "y"},
       "invalid argument: --dataset-kernel must be baseline|u32pair|u32pair-inline-m|"
       "u32pair-scalar-m"},
      {{"--dataset-scheduling", "x"},
       "invalid argument: --dataset-scheduling must be serialized|overlap"},
      {{"--search-kernel", "y"}, "invalid argument: --search-kernel must be search|gather-only"},
      {{"--donation", "1"}, "invalid argument: --donation"},
  };
  for (const auto& [arguments, description] : cases) {
    FakeTuningMachine machine;
    EXPECT_EQ(tune(machine, arguments).error, description);
    EXPECT_TRUE(machine.backend.probedWith.empty()) << description;
  }
  // The accepted counterpart: valid kernel options reach the backend in a single probe. With all
  // eight settings overridden nothing is written, so the cache path may lie in a directory that
  // does not exist.
  FakeTuningMachine machine;
  ASSERT_EQ(tune(machine, with({"--dataset-kernel", "baseline", "--dataset-scheduling",
                                "serialized", "--search-kernel", "gather-only", "--profile", "peak",
                                "--autotune-cache", "/nonexistent-dir/x/c.json"},
                               kAllEight))
                .error,
            "");
  ASSERT_EQ(machine.backend.probedWith.size(), 1u);
  EXPECT_EQ(machine.backend.probedWith[0].signature(), "baseline/serialized/gather-only");
}

// A failure in the second profile keeps the first profile's text report (and its record).
TEST(TuneCommandTest, SecondProfileFailureKeepsTheFirstReport) {
  const TempDir dir;
  const std::string cache = (dir.path() / "c.json").string();
  FakeTuningMachine machine;
  // The hook runs once the request is logged, so calls.back() is the measurement in progress. The
  // threshold lies between the batches the profiles settle on, 524288 and 4194304, so the machine
  // overheats during the peak pass, and a later thermal check stops the run.
  machine.backend.beforeScore = [&machine](std::size_t) {
    if (machine.backend.calls.back().configuration.batchNonces >= 1048576) {
      machine.thermal.state = ThermalState::critical;
    }
  };
  const auto run = tune(machine, {"--autotune-cache", cache});
  // ThermalState::critical appears in the message as its number.
  EXPECT_EQ(run.error, "autotuning stopped at thermal state 3");
  EXPECT_TRUE(run.out.starts_with("efficiency: Scripted GPU scripted1 unknown\n")) << run.out;
  EXPECT_NE(run.out.find(" written=true\n"), std::string::npos);
  EXPECT_EQ(run.out.find("peak:"), std::string::npos);
}

// The real program on the real device: the overrides leave nothing to measure.
TEST(TuneCommandTest, ExecutableWithAllEightOverridesExitsZero) {
  const TempDir dir;
  const std::string cache = (dir.path() / "c.json").string();
  // The shell started by popen splits this line at spaces, so the temporary path must not contain
  // one.
  std::string command = std::string(VANTORICK_EXECUTABLE) + " tune --json --profile efficiency " +
                        "--autotune-cache " + cache;
  for (const auto& argument : kAllEight) command += " " + argument;
  // popen captures standard output only; sending the error stream to a file keeps it out of the
  // test log.
  command += " 2>" + (dir.path() / "err").string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  // The pipe is read to its end before pclose; closing it sooner could kill a program that is
  // still writing.
  char buffer[4096];
  while (const auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = pclose(pipe);
  // WEXITSTATUS has a meaning only after a normal exit, so a program ended by a signal has to fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto reports = nlohmann::json::parse(out);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("cacheWritten"), false);
  EXPECT_EQ(reports[0].at("measurements").size(), 0u);
  EXPECT_EQ(reports[0].at("resolved").at("configuration").at("buildPipelineDepth"), 3);
  // The real device's name differs between machines, so it only has to be present.
  EXPECT_FALSE(reports[0].at("fingerprint").at("deviceName").get<std::string>().empty());
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace vantorick
