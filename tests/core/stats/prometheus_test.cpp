/*
 * Checks the metrics text that a store returns from prometheus(): its labels, the order of its
 * samples, and values that follow the store's state. The tests build a store on a
 * ManualEnvironment, change it through its record and set calls where needed, and then read the
 * text. samples() turns that text into a list in output order, which is read by position or
 * through valueOf(). The last test hands the text to promtool instead, so it needs that program in
 * /usr/bin.
 */
#include "core/stats/prometheus.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using testing_support::makeStore;
using testing_support::ManualEnvironment;

struct Sample {
  std::string name;
  std::string labels;
  std::string value;
};

// Lines starting with # are skipped and the others must match the pattern in full. A line that
// does not match fails the test without stopping the parse; it is left out, so later samples move
// up one position.
std::vector<Sample> samples(const std::string& text) {
  std::vector<Sample> found;
  std::istringstream lines(text);
  std::string line;
  // The three groups are the name, the label text without its braces, and the value. For
  // vantorick_healthy{mode="benchmark"} 1 they are vantorick_healthy, mode="benchmark" with its
  // quotes, and 1. A sample without a label part does not match.
  const std::regex shape(R"(^([a-z_]+)\{([^}]*)\} (\S+)$)");
  while (std::getline(lines, line)) {
    if (line.starts_with("#")) continue;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
    if (!match.empty()) found.push_back({match[1], match[2], match[3]});
  }
  return found;
}

TEST(PrometheusTest, FreshSnapshotSamplesCarryTheCommonLabels) {
  ManualEnvironment clock;
  const auto store = makeStore(clock);
  const std::string text = store->prometheus();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  const auto found = samples(text);
  // This stops the test on a wrong count, since the positions read below go up to 78 and would run
  // past the end of a shorter list.
  ASSERT_EQ(found.size(), 79u);
  const std::string labels = "session=\"" + store->snapshot().sessionID + "\",mode=\"benchmark\"";
  std::vector<std::string> reasons;
  for (const auto& sample : found) {
    if (sample.name == "vantorick_shares_rejected_by_reason_total") {
      reasons.push_back(sample.labels);
    } else {
      EXPECT_EQ(sample.labels, labels) << sample.name;
    }
    EXPECT_TRUE(sample.name.starts_with("vantorick_")) << sample.name;
  }
  // One sample per kind of rejection, each at 0, beside the common labels.
  ASSERT_EQ(reasons.size(), 5u);
  // Finding five different kinds among exactly five samples also rules out a repeated or an extra
  // one.
  for (const std::string kind : {"low_difficulty", "duplicate", "stale", "unknown_job", "other"}) {
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), labels + ",reason=\"" + kind + "\""),
              reasons.end())
        << kind;
  }
  // These positions pin the output order: a metric added in front of one of them shifts the
  // numbers here and the total above. They count samples, not metric names, so the five rejection
  // reasons take five places.
  EXPECT_EQ(found[67].name, "vantorick_shares_unanswered_total");
  EXPECT_EQ(found[68].name, "vantorick_shares_pending");
  EXPECT_EQ(found[74].name, "vantorick_pool_switches_total");
  EXPECT_EQ(found[75].name, "vantorick_pool_active_position");
  EXPECT_EQ(found[75].value, "1");
  EXPECT_EQ(found.front().name, "vantorick_hashrate");
  EXPECT_EQ(found[1].name, "vantorick_nonces_total");
  EXPECT_EQ(found[16].name, "vantorick_dataset_cold_builds_completed_total");
  EXPECT_EQ(found[40].name, "vantorick_gpu_search_command_non_gpu_busy_seconds_total");
  EXPECT_EQ(found[43].name, "vantorick_pool_connected");
  EXPECT_EQ(found[52].name, "vantorick_rejected_candidates_total");
  EXPECT_EQ(found[53].name, "vantorick_dropped_candidates_total");
  EXPECT_EQ(found[66].name, "vantorick_donation_failures_total");
  EXPECT_EQ(found[76].name, "vantorick_event_log_dropped_total");
  EXPECT_EQ(found[77].name, "vantorick_blocks_found_total");
  EXPECT_EQ(found[78].name, "vantorick_healthy");
  EXPECT_EQ(found[78].value, "1");
  // Values are compared as text, so the decimal part matters: the hashrate prints 0.0 and the
  // nonce count prints 0.
  EXPECT_EQ(found.front().value, "0.0");
  EXPECT_EQ(found[1].value, "0");
  EXPECT_NE(text.find("# HELP vantorick_hashrate Nonces per active second in the latest "
                      "completed command window; zero outside searching.\n# TYPE "
                      "vantorick_hashrate gauge\nvantorick_hashrate{"),
            std::string::npos);
}

// The three temperature samples and the luck ratio follow the 79 others, which gives 83 samples
// and positions 79 to 82.
TEST(PrometheusTest, ConditionalMetricsComeLastWhenPresent) {
  ManualEnvironment clock;
  // Set before the store is built, so the temperature is there without a call to refresh().
  clock.setTemperature(SoCTemperatureSample{40, 50, 1});
  const auto store = makeStore(clock);
  store->update([](MinerSnapshot& s) { s.state = MinerState::searching; });
  store->recordBatch(100, 1, 1, 1, UInt256::max(), MiningRecipient::user);
  store->recordShareResult(MiningRecipient::user, true);
  store->recordRejectedCandidate();
  store->recordDroppedCandidates(3);
  // A drop of zero changes nothing: 3 + 0 gives the 3 expected at position 53.
  store->recordDroppedCandidates(0);
  store->recordEventLogDropped();
  store->recordEventLogDropped();
  store->recordBlockFound();
  const auto found = samples(store->prometheus());
  ASSERT_EQ(found.size(), 83u);
  EXPECT_EQ(found[52].value, "1");
  EXPECT_EQ(found[53].value, "3");
  EXPECT_EQ(found[76].name, "vantorick_event_log_dropped_total");
  EXPECT_EQ(found[76].value, "2");
  EXPECT_EQ(found[77].name, "vantorick_blocks_found_total");
  EXPECT_EQ(found[77].value, "1");
  EXPECT_EQ(found[79].name, "vantorick_soc_temperature_average_celsius");
  EXPECT_EQ(found[80].name, "vantorick_soc_temperature_maximum_celsius");
  EXPECT_EQ(found[81].name, "vantorick_soc_temperature_session_peak_celsius");
  EXPECT_EQ(found[82].name, "vantorick_share_luck_ratio");
  EXPECT_EQ(found[80].value, "50.0");
}

// The value of one family's sample with the given extra labels ("" for the rig's own).
std::optional<std::string> valueOf(const std::vector<Sample>& found, const std::string& name,
                                   const std::string& extra = "") {
  // Every string ends with "", so the default takes the first sample of that name whatever its
  // labels are.
  for (const auto& sample : found) {
    if (sample.name == name && sample.labels.ends_with(extra)) return sample.value;
  }
  return std::nullopt;
}

// vantorick_healthy reads what /healthz answers at the same moment, through the grace minute,
// its end, the pool's return and a failed run.
TEST(PrometheusTest, HealthyGaugeFollowsTheHealthCheck) {
  ManualEnvironment clock;
  const auto store = makeStore(clock, MinerMode::mining);
  struct Step {
    const char* what;
    double advance;
    std::function<void(MinerSnapshot&)> change;
    const char* expected;
  };
  // The steps build on one another: the clock stands at 59 s, then at 61 s, and the last two steps
  // change the store without moving the clock.
  const std::vector<Step> steps{
      {"starting, within the first minute", 59, nullptr, "1"},
      {"no pool for 61 s", 2, nullptr, "0"},
      {"searching with a pool", 0,
       [](MinerSnapshot& s) {
         s.poolConnected = true;
         s.state = MinerState::searching;
       },
       "1"},
      {"the run failed", 0, [](MinerSnapshot& s) { s.state = MinerState::failed; }, "0"},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    if (step.change) store->update(step.change);
    const auto value = valueOf(samples(store->prometheus()), "vantorick_healthy");
    // A missing sample is nullopt, which equals neither "1" nor "0", so it fails here instead of
    // passing as unhealthy.
    EXPECT_EQ(value, step.expected) << step.what;
    EXPECT_EQ(value == "1", store->health().ok) << step.what;
  }
}

// Each device's state shows in its own samples: mining, paused at its temperature limit,
// paused by the operator, or neither (failed, waiting to be retried).
TEST(PrometheusTest, DeviceStatesShowPerDevice) {
  ManualEnvironment clock;
  const auto store = makeStore(clock, MinerMode::mining);
  store->configureDevices({{0, "a", "0000:01:00.0"},
                           {1, "b", std::nullopt},
                           {2, "c", std::nullopt},
                           {3, "d", std::nullopt}});
  store->setDeviceState(0, DeviceState::mining);
  store->setDeviceState(1, DeviceState::paused);
  store->setDevicePauseReason(1, std::string(kPauseReasonTemperature));
  store->setDeviceState(2, DeviceState::failed, "out of memory");
  store->recordDeviceRestart(2);
  store->setDeviceState(3, DeviceState::paused);
  store->setDevicePauseReason(3, std::string(kPauseReasonOperator));
  const auto found = samples(store->prometheus());
  // Devices 1 and 3 are both paused and differ only by reason, so only 3 sets the operator gauge.
  // The failed device 2 is neither mining nor paused, but has its one restart.
  const struct {
    const char* device;
    const char* mining;
    const char* paused;
    const char* byOperator;
    const char* restarts;
  } rows[] = {{"0", "1.0", "0.0", "0.0", "0.0"},
              {"1", "0.0", "1.0", "0.0", "0.0"},
              {"2", "0.0", "0.0", "0.0", "1.0"},
              {"3", "0.0", "1.0", "1.0", "0.0"}};
  for (const auto& row : rows) {
    // The closing quote keeps the match exact: device="1" cannot match a label that ends in
    // device="11".
    const std::string label = std::string(",device=\"") + row.device + "\"";
    EXPECT_EQ(valueOf(found, "vantorick_device_mining", label), row.mining) << row.device;
    EXPECT_EQ(valueOf(found, "vantorick_device_paused", label), row.paused) << row.device;
    EXPECT_EQ(valueOf(found, "vantorick_device_paused_by_operator", label), row.byOperator)
        << row.device;
    EXPECT_EQ(valueOf(found, "vantorick_device_restarts_total", label), row.restarts) << row.device;
  }
}

// The real Prometheus checker: nothing but missing help texts may be reported.
TEST(PrometheusTest, PromtoolFindsNoProblem) {
  ManualEnvironment clock;
  clock.setTemperature(SoCTemperatureSample{40, 50, 1});
  const auto store = makeStore(clock);
  store->recordBatch(100, 1, 1, 1, UInt256::max(), MiningRecipient::user);
  const std::string path = ::testing::TempDir() + "/metrics.txt";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the shell opens it.
  std::ofstream(path) << store->prometheus();
  // The pipe carries standard output only; 2>&1 adds the error output, so messages printed there
  // are read too.
  FILE* pipe = ::popen(("/usr/bin/promtool check metrics < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  // Only a failed wait counts here. The exit code is not judged; the verdict comes from the
  // printed lines.
  ASSERT_NE(status, -1);
  std::istringstream lines(output);
  std::string line;
  int problems = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line.find("no help text") != std::string::npos) continue;
    ADD_FAILURE() << "promtool: " << line;
    ++problems;
  }
  EXPECT_EQ(problems, 0);
  // At least one such line must appear, which shows that the checker ran and read the metrics;
  // empty output would otherwise look like no problem.
  EXPECT_NE(output.find("no help text"), std::string::npos) << output;
}

}  // namespace
}  // namespace vantorick
