#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli_test_support.hpp"
#include "cli/commands.hpp"

namespace vantorick {
namespace {

using testing_support::errorOutput;
using testing_support::runCli;

TEST(TemperatureCommandTest, ReportsTheMaximumOrItsAbsence) {
  struct Case {
    std::optional<SoCTemperatureSample> sample;
    bool json;
    const char* output;
  };
  const Case cases[] = {
      {SoCTemperatureSample{62.5, 70.04, 2}, false, "70.0 C\n"},
      {SoCTemperatureSample{62.5, 70.06, 2, {"k10temp Tdie"}}, false, "70.1 C (k10temp Tdie)\n"},
      {SoCTemperatureSample{62.5, 70, 2, {"k10temp Tccd1", "x86_pkg_temp"}}, false,
       "70.0 C (k10temp Tccd1, x86_pkg_temp)\n"},
      {SoCTemperatureSample{62.5, 70, 2, {"k10temp Tdie", "edge"}}, true,
       "{\"averageCelsius\":62.5,\"maximumCelsius\":70.0,\"sensorCount\":2,"
       "\"sensors\":[\"k10temp Tdie\",\"edge\"]}\n"},
      {std::nullopt, false, "SoC temperature unavailable\n"},
      {std::nullopt, true, "null\n"},
  };
  for (const auto& [sample, json, output] : cases) {
    std::ostringstream out, err;
    CommandIO io{out, err};
    reportTemperature(sample, json, io);
    EXPECT_EQ(out.str(), output);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(TemperatureCommandTest, CommandReadsThisMachinesSensors) {
  std::ostringstream expectedText, expectedJSON, err;
  CommandIO textIO{expectedText, err}, jsonIO{expectedJSON, err};
  reportTemperature(SoCTemperatureTelemetry::sample(), false, textIO);
  reportTemperature(SoCTemperatureTelemetry::sample(), true, jsonIO);
  const auto text = runCli({"temperature"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, expectedText.str());
  const auto json = runCli({"temperature", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, expectedJSON.str());
}

TEST(TemperatureCommandTest, OnlyTheJsonFlagIsAccepted) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"temperature", "--verbose"}, "invalid argument: --verbose"},
      {{"temperature", "--json", "--json"}, "invalid argument: duplicate option --json"},
      {{"temperature", "--json", "yes"}, "invalid argument: --json does not take a value"},
  };
  for (const auto& [arguments, description] : cases) {
    const auto result = runCli(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, errorOutput(description));
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace vantorick
