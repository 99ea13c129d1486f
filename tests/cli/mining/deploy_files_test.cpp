// The deployment files agree with what the program really serves.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/stats/statistics_store.hpp"

namespace vantorick {
namespace {

// Reads a whole file, named relative to the deploy directory. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value; a file that cannot be opened is reported by
// name and yields an empty string.
std::string deployFile(const std::string& name) {
  std::ifstream in(std::string(VANTORICK_SOURCE_DIR) + "/deploy/" + name);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every metric name the exposition declares, from a store with every optional value present.
std::set<std::string> exposedMetricNames() {
  StatisticsEnvironment environment;
  environment.temperature = [] { return SoCTemperatureSample{50.5, 61.0, 4}; };
  environment.thermalState = [] { return std::string("nominal"); };
  StatisticsStore store(MinerMode::mining, "efficiency", std::nullopt, std::nullopt, std::nullopt,
                        environment);
  store.configureDevices({{0, "card", "0000:01:00.0"}});
  store.recordDeviceSensors(0, 60.0, 40.0, 120.0);
  store.refresh();
  store.recordShareResult(MiningRecipient::user, true);
  const std::string text = store.prometheus();
  std::set<std::string> names;
  // Lines are matched one at a time, so the anchor means the start of a line, and the space after
  // the group makes the capture end where the metric's name ends.
  const std::regex declaration("^# TYPE (vantorick_[a-z0-9_]+) ");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, declaration)) names.insert(match[1]);
  }
  return names;
}

TEST(DeployFiles, DashboardQueriesUseOnlyExposedMetrics) {
  const auto dashboard = nlohmann::json::parse(deployFile("grafana-dashboard.json"));
  const auto exposed = exposedMetricNames();
  // Stops early if the exposition yields too few names, since each comparison below would then
  // fail for the wrong reason.
  ASSERT_GT(exposed.size(), 20u);
  std::set<std::string> used;
  const std::regex metric("vantorick_[a-z0-9_]+");
  for (const auto& panel : dashboard.at("panels")) {
    // A row holds no query of its own.
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      const std::string expr = target.at("expr");
      // One query may name several metrics, so every match is taken. In
      // rate(vantorick_shares_accepted_total[5m]) the match ends at the bracket. The iterator
      // points into expr, which is why the query is first copied to a named string.
      for (std::sregex_iterator it(expr.begin(), expr.end(), metric), end; it != end; ++it) {
        used.insert(it->str());
      }
    }
  }
  // Without this list, a dashboard from which no metric was read would pass, because the last loop
  // would have nothing to compare.
  for (const char* wanted :
       {"vantorick_hashrate", "vantorick_shares_accepted_total", "vantorick_shares_rejected_total",
        "vantorick_shares_stale_total", "vantorick_soc_temperature_maximum_celsius",
        "vantorick_dataset_built_activations_total", "vantorick_device_hashrate",
        "vantorick_device_temperature_celsius", "vantorick_device_shares_rejected_total",
        "vantorick_shares_rejected_by_reason_total"}) {
    EXPECT_TRUE(used.count(wanted)) << wanted << " is not on the dashboard";
  }
  for (const auto& name : used) EXPECT_TRUE(exposed.count(name)) << name << " is not exposed";
}

// The alert rules, as text: every metric they name is exposed.
TEST(DeployFiles, AlertRulesUseOnlyExposedMetrics) {
  const std::string rules = deployFile("prometheus/alerts.yml");
  const auto exposed = exposedMetricNames();
  std::set<std::string> used;
  // The rules are searched as raw text, not parsed, so any word of this form counts as a metric,
  // even inside a comment, and must be exposed under exactly that name.
  const std::regex metric("vantorick_[a-z0-9_]+");
  for (std::sregex_iterator it(rules.begin(), rules.end(), metric), end; it != end; ++it) {
    used.insert(it->str());
  }
  for (const char* wanted : {"vantorick_healthy", "vantorick_device_paused",
                             "vantorick_pool_active_position", "vantorick_device_restarts_total"}) {
    EXPECT_TRUE(used.count(wanted)) << wanted << " is in no rule";
  }
  for (const auto& name : used) EXPECT_TRUE(exposed.count(name)) << name << " is not exposed";
}

TEST(DeployFiles, ServiceAndScrapeSettings) {
  const std::string unit = deployFile("vantorick.service");
  for (const char* line :
       {"Restart=on-failure", "EnvironmentFile=/etc/vantorick/env", "User=vantorick",
        "KillSignal=SIGINT", "api-bind 127.0.0.1:4078", "ExecReload=/bin/kill -HUP $MAINPID"}) {
    // The match is on exact text, so a change of spacing or order within one of these settings
    // fails too.
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(unit.find("User=root"), std::string::npos);
  // Both searches must give the same position. Either the variable is absent and both give npos,
  // or its first appearance is followed by the three dots; a real value there would make the
  // positions differ.
  EXPECT_EQ(unit.find("VANTORICK_POOL_PASSWORD="), unit.find("VANTORICK_POOL_PASSWORD=..."));
  const std::string scrape = deployFile("prometheus.yml");
  EXPECT_NE(scrape.find("metrics_path: /metrics"), std::string::npos);
  EXPECT_NE(scrape.find("\"127.0.0.1:4078\""), std::string::npos);
  // The line breaks and indentation are part of the match, so the alert file must be the first
  // entry of the list. It is the same relative path that the alert test opens.
  EXPECT_NE(scrape.find("rule_files:\n  - prometheus/alerts.yml\n"), std::string::npos);
}

}  // namespace
}  // namespace vantorick
