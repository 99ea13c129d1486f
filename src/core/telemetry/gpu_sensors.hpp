#pragma once

#include <optional>
#include <span>
#include <string>

namespace vantorick {

// One reading of a card's sensors; each value is absent when its source does not give it.
struct GpuSensors {
  std::optional<double> temperatureCelsius;
  std::optional<double> fanPercent;
  std::optional<double> fanRPM;
  std::optional<double> powerWatts;

  bool empty() const { return !temperatureCelsius && !fanPercent && !fanRPM && !powerWatts; }
  friend bool operator==(const GpuSensors&, const GpuSensors&) = default;
};

// "65.0 C, fan 40 %, 1800 RPM, 120.5 W" with the values present; "unavailable" with none.
std::string gpuSensorsText(const GpuSensors& sensors);

// A source of readings for the card at a PCI address ("0000:03:00.0"). A missing source,
// card or file reads as an empty reading, never as an error.
class GpuSensorSource {
 public:
  virtual ~GpuSensorSource() = default;
  virtual GpuSensors read(const std::string& pciBusId) = 0;
};

// The first non-empty reading of the sources in turn (hwmon before NVML: a card has one of
// them); empty without a bus id.
GpuSensors readFirst(const std::optional<std::string>& pciBusId,
                     std::span<GpuSensorSource* const> sources);

}  // namespace vantorick
