/*
 * Prints the GPU listing as one text line per device or as a JSON array. Both forms start from
 * listedDevices(), which numbers devices in the order gpu::allDevices() returns them, so an index
 * means the same in either. Options are validated before the devices are listed.
 */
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
  // The first division is done above, so unit 0 already means KB. 23622320128 bytes goes to
  // 23068672, 22528, then 22 with unit 2, giving "22 GB". The index bound keeps the unit inside
  // the table.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
  std::string number = text;
  while (number.back() == '0') number.pop_back();
  // The loop above stops at the point, so "10.00" becomes "10." and then "10", keeping the zero
  // that belongs to the number.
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

// The bus id leads, where a double click copies it into --devices or the config file.
std::string deviceListingLine(const ListedDevice& device) {
  return device.pciBusId.value_or("-") + "  index=" + std::to_string(device.index) + "  " +
         deviceLine(device.info);
}

nlohmann::json deviceListingJSON(const ListedDevice& device) {
  nlohmann::json json = device.info;
  json["index"] = device.index;
  // The key is present even without a bus id, holding null where the text line shows "-".
  json["pci_bus_id"] = device.pciBusId ? nlohmann::json(*device.pciBusId) : nlohmann::json();
  return json;
}

std::vector<ListedDevice> listedDevices() {
  std::vector<ListedDevice> listed;
  const auto devices = gpu::allDevices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    listed.push_back({i, deviceInfo(devices[i].facts), devices[i].facts.pciBusId});
  }
  return listed;
}

nlohmann::json deviceListingDocument() {
  // Made an array up front, so that no devices gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& device : listedDevices()) list.push_back(deviceListingJSON(device));
  return list;
}

void runDevices(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(devicesOptions(), parsed);
  if (parsed.hasFlag("json")) {
    io.out << deviceListingDocument().dump(2) << '\n';
    return;
  }
  const auto devices = listedDevices();
  if (devices.empty()) {
    io.out << "No Metal devices found\n";
    return;
  }
  for (const auto& device : devices) io.out << deviceListingLine(device) << '\n';
}

}  // namespace vantorick
