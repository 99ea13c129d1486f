#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/usage.hpp"
#include "core/gpu/device_info.hpp"

namespace vantorick {

// Memory sizes in powers of 1024 with at most two decimals, such as "21.54 GB".
std::string formatMemoryBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
  std::string number = text;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number + " " + kUnits[unit];
}

std::string deviceLine(const MetalDeviceInfo& info) {
  const std::string family = info.highestKnownAppleFamily
                                 ? "apple" + std::to_string(*info.highestKnownAppleFamily)
                                 : "unknown";
  return info.name + "  architecture=" + info.architectureName +
         "  generation=" + std::string(text(info.generation)) + "  family=" + family +
         "  unified=" + (info.unifiedMemory ? "true" : "false") +
         "  working-set=" + formatMemoryBytes(info.recommendedWorkingSetBytes) +
         "  max-buffer=" + formatMemoryBytes(info.maxBufferBytes);
}

void runDevices(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(devicesOptions(), parsed);
  const auto devices = listDevices();
  if (parsed.hasFlag("json")) {
    io.out << nlohmann::json(devices).dump(2) << '\n';
    return;
  }
  if (devices.empty()) {
    io.out << "No Metal devices found\n";
    return;
  }
  for (const auto& device : devices) io.out << deviceLine(device) << '\n';
}

}  // namespace vantorick
