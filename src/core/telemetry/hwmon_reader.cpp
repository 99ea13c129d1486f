/*
 * Reads a card's temperature, fan and power from small text files under its PCI device directory.
 * The bus id is checked before it becomes part of a path, then each hwmon directory found there is
 * asked for the values still absent. A file that is missing or malformed leaves its value absent,
 * and nothing is kept between calls.
 */
#include "core/telemetry/hwmon_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <vector>

#include "core/common/text.hpp"
#include "core/common/text_file.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// A whole decimal number, as every hwmon attribute is; anything else is no reading.
std::optional<double> readNumber(const fs::path& path) {
  const auto line = readFirstLine(path);
  if (!line || line->empty()) return std::nullopt;
  long long value = 0;
  const char* end = line->data() + line->size();
  const auto [ptr, ec] = std::from_chars(line->data(), end, value);
  // Both checks are needed: "12abc" parses as 12 without an error, but ptr stops at the "a" and
  // the text is refused.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return static_cast<double>(value);
}

// A bus id is four path-safe parts; anything else never reaches the file system.
bool plausibleBusId(const std::string& id) {
  return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

std::vector<fs::path> hwmonDirectories(const fs::path& device) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(device / "hwmon", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("hwmon")) found.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the choice between several directories
  // steady; it is by text, with hwmon10 before hwmon2.
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<double> temperature(const fs::path& hwmon) {
  std::optional<double> first;
  std::optional<double> junction;
  // Numbers may have gaps, so a missing input is skipped rather than ending the loop. "edge" wins
  // at once, while "junction" and temp1 are only remembered, since an "edge" may still follow. An
  // input of 65000 gives 65.0.
  for (int i = 1; i <= 8; ++i) {
    const std::string base = "temp" + std::to_string(i);
    const auto value = readNumber(hwmon / (base + "_input"));
    if (!value) continue;
    const double celsius = *value / 1000.0;
    const auto label = asciiLower(readFirstLine(hwmon / (base + "_label")).value_or(""));
    if (label == "edge") return celsius;
    if (label == "junction" && !junction) junction = celsius;
    if (i == 1) first = celsius;
  }
  return junction ? junction : first;
}

std::optional<double> fanPercent(const fs::path& hwmon) {
  const auto pwm = readNumber(hwmon / "pwm1");
  if (!pwm) return std::nullopt;
  // Without pwm1_max the scale is 0 to 255, so a pwm1 of 102 gives 40 %. The next check keeps a
  // zero maximum out of the division.
  const double maximum = readNumber(hwmon / "pwm1_max").value_or(255);
  if (maximum <= 0) return std::nullopt;
  return std::clamp(*pwm / maximum * 100.0, 0.0, 100.0);
}

std::optional<double> powerWatts(const fs::path& hwmon) {
  for (const char* name : {"power1_average", "power1_input"}) {
    if (const auto microwatts = readNumber(hwmon / name)) return *microwatts / 1e6;
  }
  return std::nullopt;
}

}  // namespace

GpuSensors HwmonReader::read(const std::string& pciBusId) {
  GpuSensors sensors;
  if (!plausibleBusId(pciBusId)) return sensors;
  for (const auto& hwmon : hwmonDirectories(root_ / "bus/pci/devices" / asciiLower(pciBusId))) {
    // The first directory that gives a value settles it, so one reading may combine several
    // directories.
    if (!sensors.temperatureCelsius) sensors.temperatureCelsius = temperature(hwmon);
    if (!sensors.fanRPM) sensors.fanRPM = readNumber(hwmon / "fan1_input");
    if (!sensors.fanPercent) sensors.fanPercent = fanPercent(hwmon);
    if (!sensors.powerWatts) sensors.powerWatts = powerWatts(hwmon);
  }
  return sensors;
}

}  // namespace vantorick
