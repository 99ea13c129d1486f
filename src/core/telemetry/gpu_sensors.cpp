/*
 * Formats one sensor reading as a status text and picks the reading to show by asking sources in
 * order until one answers.
 */
#include "core/telemetry/gpu_sensors.hpp"

#include <cstdio>
#include <vector>

namespace vantorick {

std::string gpuSensorsText(const GpuSensors& sensors) {
  std::vector<std::string> parts;
  char text[64];
  if (sensors.temperatureCelsius) {
    std::snprintf(text, sizeof text, "%.1f C", *sensors.temperatureCelsius);
    parts.emplace_back(text);
  }
  if (sensors.fanPercent) {
    std::snprintf(text, sizeof text, "fan %.0f %%", *sensors.fanPercent);
    parts.emplace_back(text);
  }
  if (sensors.fanRPM) {
    std::snprintf(text, sizeof text, "fan %.0f RPM", *sensors.fanRPM);
    parts.emplace_back(text);
  }
  if (sensors.powerWatts) {
    std::snprintf(text, sizeof text, "%.1f W", *sensors.powerWatts);
    parts.emplace_back(text);
  }
  if (parts.empty()) return "unavailable";
  std::string joined;
  // The separator goes in only once something is joined, so a single value has no comma.
  for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  return joined;
}

GpuSensors readFirst(const std::optional<std::string>& pciBusId,
                     std::span<GpuSensorSource* const> sources) {
  if (!pciBusId) return {};
  for (GpuSensorSource* source : sources) {
    const GpuSensors reading = source->read(*pciBusId);
    // One present value is enough to end the search: readings are not merged, so a source giving
    // only a fan speed hides the later ones.
    if (!reading.empty()) return reading;
  }
  return {};
}

}  // namespace vantorick
