// `benchmark` on two PoCL devices at once. This program sets POCL_DEVICES itself, before
// anything asks OpenCL for its devices, so that it runs the same under ctest and by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "cli/benchmark_command.hpp"
#include "cli/cli_test_support.hpp"
#include "core/gpu/opencl/device.hpp"
#include "core/gpu/solver_error.hpp"
#include "core/stats/miner_snapshot.hpp"

namespace vantorick {
namespace {

[[maybe_unused]] const bool kTwoDevices = [] {
  ::setenv("POCL_DEVICES", "pthread pthread", 1);
  return true;
}();

using nlohmann::json;
using testing_support::runCli;
using testing_support::TempDir;

std::vector<std::string> benchmark(std::vector<std::string> extra) {
  std::vector<std::string> arguments{"benchmark", "--devices",      "0,1",         "--table-size",
                                     "65536",     "--batch-nonces", "16384",       "--autotune",
                                     "off",       "--api-bind",     "127.0.0.1:0", "--duration",
                                     "2"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

std::vector<json> events(const std::string& path) {
  std::vector<json> found;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) found.push_back(json::parse(line));
  return found;
}

// The events of one type, as (device field, fields).
std::vector<json> fieldsOf(const std::vector<json>& written, const std::string& type) {
  std::vector<json> found;
  for (const auto& event : written) {
    if (event["type"] == type) found.push_back(event["fields"]);
  }
  return found;
}

class BenchmarkDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices_ = gpu::allDevices();
    ASSERT_GE(devices_.size(), 2u) << "POCL_DEVICES=\"pthread pthread\" gives two devices";
  }
  std::vector<gpu::Device> devices_;
};

// The JSON result keeps the one-device document (its figures the totals) and adds each
// device: its rate, its nonces and the range of nonces it searched, which no other device did.
TEST_F(BenchmarkDevicesTest, JsonReportsEachDeviceAndTheirTotal) {
  const auto result = runCli(benchmark({"--json"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const json document = json::parse(result.out);
  const auto snapshot = document.get<MinerSnapshot>();
  EXPECT_EQ(snapshot.mode, MinerMode::benchmark);
  EXPECT_EQ(snapshot.state, MinerState::stopped);
  EXPECT_TRUE(snapshot.device.has_value());
  EXPECT_TRUE(snapshot.tuning.has_value());
  ASSERT_EQ(document["devices"].size(), 2u);
  double rate = 0;
  std::uint64_t nonces = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t i = 0; i < 2; ++i) {
    const json& device = document["devices"][i];
    SCOPED_TRACE(device.dump());
    EXPECT_EQ(device["index"], i);
    EXPECT_EQ(device["name"], devices_[i].facts.name);
    EXPECT_TRUE(device["error"].is_null());
    EXPECT_TRUE(device["tuning"].is_object());
    EXPECT_GT(device["averageHashrate"].get<double>(), 0);
    EXPECT_GT(device["nonces"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(device["rejectedCandidates"], 0);
    rate += device["averageHashrate"].get<double>();
    nonces += device["nonces"].get<std::uint64_t>();
    const auto first = device["firstNonce"].get<std::uint64_t>();
    const auto end = device["endNonce"].get<std::uint64_t>();
    EXPECT_EQ(end - first, device["nonces"].get<std::uint64_t>());
    ranges.emplace_back(first, end);
  }
  EXPECT_DOUBLE_EQ(snapshot.averageHashrate, rate);
  EXPECT_EQ(snapshot.nonces, nonces);
  // Half of the nonce space each: the second device starts at 2^63.
  EXPECT_EQ(ranges[0].first, 0u);
  EXPECT_EQ(ranges[1].first, 1ULL << 63);
  EXPECT_LE(ranges[0].second, ranges[1].first);
}

// The text result: the total line, then one line per device; the total is their sum.
TEST_F(BenchmarkDevicesTest, TextAndEventsReportEachDeviceAndTheirTotal) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  const auto result = runCli(benchmark({"--stats-file", log}));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::regex total(
      R"(\nBenchmark complete: (\d+\.\d\d) MH/s on 2 devices, (\d+) CPU-verified candidates )"
      R"(\(timed after compiling the kernels and a \d+\.\d\d s warm-up search\)\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, total)) << result.out;
  const double totalRate = std::stod(match[1].str());
  const std::int64_t totalVerified = std::stoll(match[2].str());
  std::string rest = match.suffix();
  double rates = 0;
  std::int64_t verified = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::regex line("^  device " + std::to_string(i) + R"( \((.+)\): (\d+\.\d\d) MH/s, )" +
                          R"((\d+) CPU-verified candidates, \d+\.\d\d s warm-up\n)");
    std::smatch device;
    ASSERT_TRUE(std::regex_search(rest, device, line)) << result.out;
    EXPECT_EQ(device[1].str(), devices_[i].facts.name);
    rates += std::stod(device[2].str());
    verified += std::stoll(device[3].str());
    rest = device.suffix();
  }
  EXPECT_EQ(rest, "");
  EXPECT_EQ(verified, totalVerified);
  // Each printed rate is rounded to 0.01.
  EXPECT_NEAR(rates, totalRate, 0.011 * 2) << result.out;
  EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;

  const auto written = events(log);
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written.front()["type"], "session_started");
  EXPECT_EQ(written.front()["fields"]["devices"], "0,1");
  std::set<std::string> built;
  for (const auto& fields : fieldsOf(written, "dataset_completed")) {
    EXPECT_EQ(fields["height"], "614399");
    built.insert(fields["device"].get<std::string>());
  }
  EXPECT_EQ(built, (std::set<std::string>{"0", "1"}));
  EXPECT_TRUE(fieldsOf(written, "error").empty());
  EXPECT_EQ(written.back()["type"], "session_ended");
  const json& ended = written.back()["fields"];
  EXPECT_EQ(ended["state"], "stopped");
  EXPECT_EQ(ended["verified_candidates"], std::to_string(totalVerified));
}

// Tuning is resolved for each device in turn (its record is the device's), before any starts.
TEST_F(BenchmarkDevicesTest, EachDeviceResolvesItsOwnTuning) {
  std::vector<std::optional<gpu::Device>> tuned;
  const BenchmarkTuning tuning = [&](const ParsedCommandLine& parsed,
                                     const BenchmarkSettings& settings, CommandIO& io) {
    tuned.push_back(settings.device);
    return resolveBenchmarkTuning(parsed, settings, io);
  };
  std::ostringstream out, err;
  CommandIO io{out, err};
  runBenchmark(parseCommandLine(benchmark({"--json"})), io, tuning,
               [] { return ThermalState::nominal; });
  // The registry id names platform and device: it tells the two apart.
  ASSERT_NE(devices_[0].facts.registryID, devices_[1].facts.registryID);
  ASSERT_EQ(tuned.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(tuned[i].has_value());
    EXPECT_EQ(tuned[i]->facts.registryID, devices_[i].facts.registryID);
  }
  EXPECT_EQ(json::parse(out.str())["devices"].size(), 2u);
}

// Each device moves to the next height on its own and builds the one after it in the
// background, while the other device searches and samples are printed.
TEST_F(BenchmarkDevicesTest, EachDeviceChangesHeight) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  auto arguments = benchmark({"--prebuild", "on", "--height-interval", "2", "--stats-file", log});
  // Room for a change even when the machine is loaded: the change waits for the next
  // height's background build.
  *(std::find(arguments.begin(), arguments.end(), "--duration") + 1) = "15";
  const auto result = runCli(arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  std::map<std::string, std::vector<std::string>> activated, prefetched;  // by device
  const auto written = events(log);
  for (const auto& fields : fieldsOf(written, "dataset_completed")) {
    activated[fields["device"]].push_back(fields["height"]);
  }
  for (const auto& fields : fieldsOf(written, "dataset_prefetch_started")) {
    prefetched[fields["device"]].push_back(fields["height"]);
  }
  for (const std::string device : {"0", "1"}) {
    SCOPED_TRACE(device);
    // The start height, then at least one change; each activation prefetches the next.
    ASSERT_GE(activated[device].size(), 2u);
    ASSERT_EQ(prefetched[device].size(), activated[device].size());
    for (std::size_t i = 0; i < activated[device].size(); ++i) {
      EXPECT_EQ(activated[device][i], std::to_string(614399 + i));
      EXPECT_EQ(prefetched[device][i], std::to_string(614400 + i));
    }
  }
  EXPECT_EQ(written.back()["fields"]["state"], "stopped");
}

// A device whose solver fails is reported with its error, and the other's result still
// stands as the run's: the run succeeds.
TEST_F(BenchmarkDevicesTest, AFailingDeviceLeavesTheOtherDevicesResult) {
  const struct {
    const char* fault;
    // Changes the second device's solver: creation fails, or its dataset cannot fit.
    std::function<std::shared_ptr<MetalAutolykosSolver>(const std::optional<gpu::Device>&,
                                                        SolverConfiguration)>
        second;
    std::string error;  // how its message starts
  } cases[] = {
      {"creation",
       [](const std::optional<gpu::Device>&,
          SolverConfiguration) -> std::shared_ptr<MetalAutolykosSolver> {
         throw MetalSolverError::pipeline("injected build failure");
       },
       MetalSolverError::pipeline("injected build failure").what()},
      {"dataset too large",
       [](const std::optional<gpu::Device>& device, SolverConfiguration configuration) {
         configuration.workingSetBytesForTesting = 1;
         return MetalAutolykosSolver::create(device, configuration);
       },
       "Autolykos dataset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir directory;
    const std::string log = (directory.path() / "events.jsonl").string();
    std::atomic<int> created = 0;
    const BenchmarkSolverFactory solvers = [&](const std::optional<gpu::Device>& device,
                                               const SolverConfiguration& configuration) {
      // Devices are created in the order of the list: the second call is device 1.
      if (++created == 2) return c.second(device, configuration);
      return MetalAutolykosSolver::create(device, configuration);
    };
    std::ostringstream out, err;
    CommandIO io{out, err};
    ASSERT_NO_THROW(runBenchmark(
        parseCommandLine(benchmark({"--json", "--stats-file", log})), io, resolveBenchmarkTuning,
        [] { return ThermalState::nominal; }, solvers))
        << err.str();
    const json document = json::parse(out.str());
    ASSERT_EQ(document["devices"].size(), 2u);
    const json& good = document["devices"][0];
    const json& bad = document["devices"][1];
    EXPECT_TRUE(good["error"].is_null());
    EXPECT_GT(good["nonces"].get<std::uint64_t>(), 0u);
    ASSERT_TRUE(bad["error"].is_string());
    const std::string message = bad["error"];
    EXPECT_TRUE(message.starts_with(c.error)) << message;
    EXPECT_EQ(bad["index"], 1);
    EXPECT_EQ(bad["nonces"], 0);
    EXPECT_EQ(document["state"], "stopped");
    EXPECT_DOUBLE_EQ(document["averageHashrate"].get<double>(),
                     good["averageHashrate"].get<double>());
    EXPECT_EQ(document["nonces"], good["nonces"]);
    EXPECT_NE(err.str().find("warning: device 1 (" + devices_[1].facts.name +
                             ") produced no result: " + message + "\n"),
              std::string::npos)
        << err.str();

    const auto written = events(log);
    const auto errors = fieldsOf(written, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["device"], "1");
    EXPECT_EQ(errors[0]["message"], message);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back()["type"], "session_ended");
    EXPECT_EQ(written.back()["fields"]["state"], "stopped");
  }
}

// No device with a result: the run fails with the first device's error, after reporting each.
TEST_F(BenchmarkDevicesTest, EveryDeviceFailingFailsTheRun) {
  TempDir directory;
  const std::string log = (directory.path() / "events.jsonl").string();
  auto arguments = benchmark({"--stats-file", log});
  // A table larger than any device.
  *(std::find(arguments.begin(), arguments.end(), "--table-size") + 1) = "4294967295";
  const auto result = runCli(arguments);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("\nerror: Autolykos dataset"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("Benchmark complete"), std::string::npos) << result.out;
  const auto written = events(log);
  const auto errors = fieldsOf(written, "error");
  ASSERT_EQ(errors.size(), 2u);
  std::set<std::string> failed;
  for (const auto& fields : errors) {
    failed.insert(fields["device"].get<std::string>());
    EXPECT_TRUE(fields["message"].get<std::string>().starts_with("Autolykos dataset"));
  }
  EXPECT_EQ(failed, (std::set<std::string>{"0", "1"}));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back()["type"], "session_ended");
  EXPECT_EQ(written.back()["fields"]["state"], "failed");
}

}  // namespace
}  // namespace vantorick
