#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "core/gpu/device_info.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/stats/soc_temperature.hpp"
#include "core/telemetry/gpu_sensors.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

// What a command writes to: reports on `out`, warnings and progress on `err`.
struct CommandIO {
  std::ostream& out;
  std::ostream& err;
};

// Helpers of the devices listing.
std::string formatMemoryBytes(std::uint64_t bytes);
// One device as `devices` shows it: its index into the listing and, when the driver tells it,
// where the card sits on the PCI bus.
struct ListedDevice {
  std::size_t index = 0;
  MetalDeviceInfo info;
  std::optional<std::string> pciBusId;
};
std::vector<ListedDevice> listedDevices();
std::string deviceLine(const MetalDeviceInfo& info);
std::string deviceListingLine(const ListedDevice& device);
nlohmann::json deviceListingJSON(const ListedDevice& device);
// The JSON listing of `devices --json`, also served at /v1/devices.
nlohmann::json deviceListingDocument();

// The temperature report of one sample: "%.1f C" of the maximum, or JSON with --json.
void reportTemperature(const std::optional<SoCTemperatureSample>& sample, bool json, CommandIO& io);

// One device's line of the temperature report: index, name, bus id and its readings.
std::string deviceSensorsLine(const ListedDevice& device, const GpuSensors& sensors);

void runDevices(const ParsedCommandLine& parsed, CommandIO& io);
void runTemperature(const ParsedCommandLine& parsed, CommandIO& io);
void runTune(const ParsedCommandLine& parsed, CommandIO& io);
struct TuningEnvironment;
// tune on an injected GPU, clock, thermal state and environment.
void runTuneWith(const ParsedCommandLine& parsed, CommandIO& io, TuningEnvironment& environment);
// The tuning resolution of benchmark and mine on the system's device; then the command stops.
void resolveSystemTuning(const ParsedCommandLine& parsed, PerformanceProfile profile,
                         DatasetKernel datasetKernel, DatasetScheduling scheduling,
                         SearchKernel searchKernel, CommandIO& io);
void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io);
void runReplay(const ParsedCommandLine& parsed, CommandIO& io);
void runMine(const ParsedCommandLine& parsed, CommandIO& io);

}  // namespace vantorick
