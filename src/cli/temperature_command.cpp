/*
 * Prints the SoC temperature as text or JSON and, in text mode only, adds one line of sensor
 * readings for each listed device. The SoC sample may be absent, which is reported as such and
 * does not stop the device lines.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/usage.hpp"
#include "core/stats/soc_temperature.hpp"
#include "core/telemetry/hwmon_reader.hpp"
#include "core/telemetry/nvml_reader.hpp"

namespace vantorick {

void reportTemperature(const std::optional<SoCTemperatureSample>& sample, bool json,
                       CommandIO& io) {
  if (json) {
    io.out << (sample ? nlohmann::json(*sample).dump() : "null") << '\n';
    return;
  }
  if (!sample) {
    io.out << "SoC temperature unavailable\n";
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f C", sample->maximumCelsius);
  io.out << text;
  // Which sensors were read: AMD's Tctl and Tdie, for one, differ by an offset.
  for (std::size_t i = 0; i < sample->sensors.size(); ++i) {
    // The opening bracket comes with the first sensor, so an empty list prints no brackets;
    // sensors A and B give " (A, B)".
    io.out << (i == 0 ? " (" : ", ") << sample->sensors[i];
  }
  io.out << (sample->sensors.empty() ? "" : ")") << '\n';
}

std::string deviceSensorsLine(const ListedDevice& device, const GpuSensors& sensors) {
  std::string line = "device " + std::to_string(device.index) + " " + device.info.name;
  if (device.pciBusId) line += " [" + *device.pciBusId + "]";
  return line + ": " + gpuSensorsText(sensors);
}

void runTemperature(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(temperatureOptions(), parsed);
  const bool json = parsed.hasFlag("json");
  reportTemperature(SoCTemperatureTelemetry::sample(), json, io);
  // The JSON form stays the sample alone: scripts read it as one object or null.
  if (json) return;
  HwmonReader hwmon;
  NvmlReader nvml;
  // Holds plain pointers to the two local readers, which must outlive the loop. The hwmon reader
  // is listed ahead of NVML.
  const std::vector<GpuSensorSource*> sources{&hwmon, &nvml};
  for (const auto& device : listedDevices()) {
    io.out << deviceSensorsLine(device, readFirst(device.pciBusId, sources)) << '\n';
  }
}

}  // namespace vantorick
