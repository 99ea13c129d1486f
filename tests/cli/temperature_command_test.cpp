/*
 * Checks what the temperature command prints, first from made-up samples passed to
 * reportTemperature and deviceSensorsLine, where the exact text is known. The command itself then
 * runs through runCli and is compared with reportTemperature on this machine's own sample. Bad
 * arguments must end with status 2 and no standard output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli_test_support.hpp"
#include "cli/commands.hpp"

namespace vantorick {
namespace {

using testing_support::errorOutput;
using testing_support::runCli;

// Text output shows the maximum rounded to one decimal, so 70.04 gives 70.0 and 70.06 gives 70.1;
// the average appears only in JSON. Sensor names are added in brackets when there are any. A
// missing sample still prints a result, as a sentence or as JSON null.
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

// The SoC line as before, then one line per device; the JSON form is the sample alone.
TEST(TemperatureCommandTest, CommandReadsThisMachinesSensors) {
  std::ostringstream expectedText, expectedJSON, err;
  CommandIO textIO{expectedText, err}, jsonIO{expectedJSON, err};
  reportTemperature(SoCTemperatureTelemetry::sample(), false, textIO);
  reportTemperature(SoCTemperatureTelemetry::sample(), true, jsonIO);
  const auto devices = listedDevices();
  const auto text = runCli({"temperature"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.starts_with(expectedText.str())) << text.out;
  // What remains after the SoC text is read line by line in the order of listedDevices(). The last
  // getline must fail, so a surplus line is caught as well as a missing one.
  std::istringstream lines(text.out.substr(expectedText.str().size()));
  std::string line;
  for (const auto& device : devices) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with("device " + std::to_string(device.index) + " " + device.info.name))
        << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
  const auto json = runCli({"temperature", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, expectedJSON.str());
}

// The four readings are temperature, fan percent, fan speed and power. With none of them the line
// says unavailable, and without a bus address the square brackets are left out. The number shown
// is the device's own index, not its place in the table.
TEST(TemperatureCommandTest, DeviceLinesShowReadingsOrTheirAbsence) {
  MetalDeviceInfo info;
  info.name = "Radeon RX 6800";
  const struct {
    ListedDevice device;
    GpuSensors sensors;
    const char* line;
  } cases[] = {
      {{1, info, "0000:03:00.0"},
       {61.0, 40.0, 1830.0, 187.5},
       "device 1 Radeon RX 6800 [0000:03:00.0]: 61.0 C, fan 40 %, fan 1830 RPM, 187.5 W"},
      {{0, info, "0000:03:00.0"}, {}, "device 0 Radeon RX 6800 [0000:03:00.0]: unavailable"},
      {{3, info, std::nullopt}, {}, "device 3 Radeon RX 6800: unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceSensorsLine(c.device, c.sensors), c.line);
}

// A repeated flag and a flag followed by a value each get their own message, distinct from that
// for an unknown option.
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
