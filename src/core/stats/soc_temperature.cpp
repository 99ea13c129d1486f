/*
 * Reads die temperatures and trip points from sysfs text files and reduces them to one temperature
 * sample and one thermal state. For the sample, hwmon inputs and CPU thermal zones are filtered,
 * grouped by lower-case name and averaged per name before the overall figures are formed. The
 * thermal state is found separately, by comparing each readable zone with its own trip points and
 * keeping the worst result. Files that are missing or malformed are skipped, and nothing is
 * cached, so each call reads the tree afresh.
 */
#include "core/stats/soc_temperature.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/common/text.hpp"
#include "core/common/text_file.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// A milli-degree reading in degrees, only when it is a whole decimal number.
std::optional<double> readMilliCelsius(const fs::path& path) {
  const auto line = readFirstLine(path);
  if (!line || line->empty()) return std::nullopt;
  std::size_t used = 0;
  long long value = 0;
  try {
    // Throws when the line does not start with a number or the number does not fit; both count as
    // no reading.
    value = std::stoll(*line, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The whole line must have been used: "45000" gives 45.0, while "45000x" stops after five
  // characters and is refused.
  if (used != line->size()) return std::nullopt;
  return static_cast<double>(value) / 1000.0;
}

// Matches markers anywhere in the name, so "package id 0" and "tccd1" both count. The markers are
// lower case, so the caller must lower the label first.
bool isDieLabel(const std::string& name) {
  static constexpr const char* markers[] = {"tdie", "tccd",     "tctl",           "package id",
                                            "edge", "junction", "mtr temp sensor"};
  return std::any_of(std::begin(markers), std::end(markers),
                     [&](const char* marker) { return name.find(marker) != std::string::npos; });
}

bool isCPUZone(const std::string& type) {
  static constexpr const char* markers[] = {"cpu", "x86_pkg_temp", "soc"};
  return std::any_of(std::begin(markers), std::end(markers),
                     [&](const char* marker) { return type.find(marker) != std::string::npos; });
}

// Lists the entries whose names start with `prefix`. The error code keeps a missing or unreadable
// directory from throwing; it just ends the list.
std::vector<fs::path> entries(const fs::path& directory, const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The order is by text:
  // "hwmon10" comes before "hwmon2".
  std::sort(found.begin(), found.end());
  return found;
}

bool acceptable(double celsius) {
  return std::isfinite(celsius) && celsius > 0 && celsius <= 150;
}

}  // namespace

void to_json(nlohmann::json& json, const SoCTemperatureSample& sample) {
  json = nlohmann::json{{"averageCelsius", sample.averageCelsius},
                        {"maximumCelsius", sample.maximumCelsius},
                        {"sensorCount", sample.sensorCount},
                        {"sensors", sample.sensors}};
}

std::optional<SoCTemperatureSample> SoCTemperatureReader::sample() const {
  // Readings by lower-case name; the text that names each source in the sample.
  std::map<std::string, std::vector<double>> readings;
  std::map<std::string, std::string> sources;
  const auto add = [&](const std::string& key, const std::string& source, double celsius) {
    readings[key].push_back(celsius);
    // emplace keeps the first source text when a name turns up again, while its readings still add
    // up above.
    sources.emplace(key, source);
  };
  for (const auto& hwmon : entries(root_ / "sys/class/hwmon", "hwmon")) {
    const std::string chip = readFirstLine(hwmon / "name").value_or("");
    struct Die {
      std::string name, label;
      double celsius;
    };
    // Collected per chip before anything is added, because whether Tctl counts depends on the
    // chip's other labels.
    std::vector<Die> dies;
    for (const auto& input : entries(hwmon, "temp")) {
      const std::string file = input.filename().string();
      const auto suffix = file.rfind("_input");
      // The name must end in "_input": in "temp1_input" the suffix starts at 5, and 5 + 6 is the
      // length, 11.
      if (suffix == std::string::npos || suffix + 6 != file.size()) continue;
      const auto label = readFirstLine(hwmon / (file.substr(0, suffix) + "_label"));
      if (!label) continue;
      const std::string name = asciiLower(*label);
      if (!isDieLabel(name)) continue;
      const auto celsius = readMilliCelsius(input);
      if (celsius && acceptable(*celsius)) dies.push_back({name, *label, *celsius});
    }
    // AMD's Tctl is the control temperature, offset above the die on some models: where the
    // same chip gives Tdie or per-CCD readings, those are the die.
    const bool trueDie = std::any_of(dies.begin(), dies.end(), [](const Die& die) {
      return die.name.starts_with("tdie") || die.name.starts_with("tccd");
    });
    for (const auto& die : dies) {
      if (trueDie && die.name.starts_with("tctl")) continue;
      // The key leaves out the chip, so equal labels on two chips are averaged as one sensor.
      add(die.name, chip.empty() ? die.label : chip + " " + die.label, die.celsius);
    }
  }
  for (const auto& zone : entries(root_ / "sys/class/thermal", "thermal_zone")) {
    const auto type = readFirstLine(zone / "type");
    if (!type) continue;
    const std::string name = asciiLower(*type);
    if (!isCPUZone(name)) continue;
    const auto celsius = readMilliCelsius(zone / "temp");
    if (celsius && acceptable(*celsius)) add(name, *type, *celsius);
  }
  // Also keeps the division by the sensor count below from dividing by zero.
  if (readings.empty()) return std::nullopt;
  SoCTemperatureSample sample;
  double sum = 0;
  // Each name weighs the same, however many readings it has. With edge at 40 and 50 and tdie at
  // 61, the means are 45 and 61, so the average is 53 and the maximum 61. The maximum is taken
  // over these means, not over single readings.
  for (const auto& [name, values] : readings) {
    double total = 0;
    for (const double value : values) total += value;
    const double mean = total / static_cast<double>(values.size());
    sum += mean;
    sample.maximumCelsius = std::max(sample.maximumCelsius, mean);
    sample.sensors.push_back(sources.at(name));
  }
  sample.sensorCount = static_cast<std::int64_t>(readings.size());
  sample.averageCelsius = sum / static_cast<double>(sample.sensorCount);
  return sample;
}

std::string SoCTemperatureReader::thermalState() const {
  // `fair` is reported as nominal, so callers see four possible texts.
  switch (readThermalState(root_ / "sys/class/thermal")) {
    case ThermalState::nominal:
    case ThermalState::fair:
      return "nominal";
    case ThermalState::serious:
      return "serious";
    case ThermalState::critical:
      return "critical";
    case ThermalState::unknown:
      break;
  }
  return "unknown";
}

ThermalState readThermalState(const std::filesystem::path& root) {
  int level = -1;  // -1 unknown, 0 nominal, 1 serious, 2 critical
  for (const auto& zone : entries(root, "thermal_zone")) {
    const auto celsius = readMilliCelsius(zone / "temp");
    if (!celsius) continue;
    // One readable temperature is enough to leave unknown, even if the zone has no usable trip
    // point.
    level = std::max(level, 0);
    for (const auto& trip : entries(zone, "trip_point_")) {
      const std::string file = trip.filename().string();
      const auto suffix = file.rfind("_type");
      // Only the type files lead on; "trip_point_0_type" is paired with "trip_point_0_temp".
      if (suffix == std::string::npos || suffix + 5 != file.size()) continue;
      const auto type = readFirstLine(trip);
      const auto limit = readMilliCelsius(zone / (file.substr(0, suffix) + "_temp"));
      // A trip point at zero or below is disabled.
      if (!type || !limit || *limit <= 0 || *celsius < *limit) continue;
      // Levels only rise, so neither a later trip point nor a cooler zone can lower the result.
      if (*type == "hot" || *type == "critical") level = std::max(level, 2);
      if (*type == "passive") level = std::max(level, 1);
    }
  }
  static constexpr ThermalState states[] = {ThermalState::unknown, ThermalState::nominal,
                                            ThermalState::serious, ThermalState::critical};
  // The shift by one maps -1 to the first entry, so the table must keep the order of the levels.
  return states[level + 1];
}

}  // namespace vantorick
