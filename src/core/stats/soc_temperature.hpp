#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tuning/autotuning_policy.hpp"

namespace vantorick {

struct SoCTemperatureSample {
  SoCTemperatureSample() = default;
  SoCTemperatureSample(double average, double maximum, std::int64_t count,
                       std::vector<std::string> sources = {})
      : averageCelsius(average),
        maximumCelsius(maximum),
        sensorCount(count),
        sensors(std::move(sources)) {}

  double averageCelsius = 0;
  double maximumCelsius = 0;
  std::int64_t sensorCount = 0;
  // What was read, one entry per sensor name: "k10temp Tdie", "x86_pkg_temp".
  std::vector<std::string> sensors;
  friend bool operator==(const SoCTemperatureSample&, const SoCTemperatureSample&) = default;
};

void to_json(nlohmann::json& json, const SoCTemperatureSample& sample);

// Die temperature sensors and the thermal state from the kernel's sysfs trees under `root`
// ("/" on a real system; tests give fixture trees). Die sensors are the hwmon inputs whose
// label names a die (Tdie, Tccd, Tctl, Package id, edge, junction) and the thermal zones of
// CPU type; readings of one name are averaged first. A chip's Tctl is left out where the same
// chip gives Tdie or Tccd. Not synchronised: one owner at a time.
class SoCTemperatureReader {
 public:
  explicit SoCTemperatureReader(std::filesystem::path root = "/") : root_(std::move(root)) {}

  // Nothing readable, or only readings outside (0, 150] °C, gives no sample. Never fails.
  std::optional<SoCTemperatureSample> sample() const;

  // "critical" at or above a hot or critical trip point of any zone, "serious" at or above a
  // passive one, "nominal" otherwise; "unknown" when no zone can be read.
  std::string thermalState() const;

 private:
  std::filesystem::path root_;
};

// The worst state over the thermal zones under `root` (normally /sys/class/thermal): a zone
// at or above a "passive" trip point is serious, at or above "hot" or "critical" is critical;
// trip points at zero or below are disabled. No readable zone gives `unknown`.
ThermalState readThermalState(const std::filesystem::path& root = "/sys/class/thermal");

namespace SoCTemperatureTelemetry {
inline std::optional<SoCTemperatureSample> sample() {
  return SoCTemperatureReader().sample();
}
}  // namespace SoCTemperatureTelemetry

}  // namespace vantorick
