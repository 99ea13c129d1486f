#include "core/gpu/device_selection.hpp"

#include <algorithm>

namespace vantorick::gpu {
namespace {

std::vector<std::string_view> splitOnCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

std::string countText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " device" : " devices");
}

}  // namespace

std::vector<std::size_t> parseDeviceList(std::string_view source, std::string_view text,
                                         std::size_t deviceCount) {
  using Kind = DeviceSelectionError::Kind;
  const std::string prefix = std::string(source) + ": ";
  const auto parts = splitOnCommas(text);
  if (parts.size() == 1 && parts.front() == "all") {
    std::vector<std::size_t> every(deviceCount);
    for (std::size_t i = 0; i < deviceCount; ++i) every[i] = i;
    return every;
  }
  std::vector<std::size_t> chosen;
  for (const std::string_view part : parts) {
    if (part.empty()) throw DeviceSelectionError(Kind::emptyElement, prefix + "empty element");
    if (part == "all") {
      throw DeviceSelectionError(Kind::allMixed, prefix + "`all` cannot be mixed with indices");
    }
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw DeviceSelectionError(Kind::notAnIndex,
                                 prefix + "\"" + std::string(part) + "\" is not a device index");
    }
    // Past nine digits no index can be valid; the text itself goes into the message.
    const std::size_t index = part.size() <= 9 ? std::stoul(std::string(part)) : deviceCount;
    if (index >= deviceCount) {
      throw DeviceSelectionError(
          Kind::unknownDevice,
          prefix + "unknown device " + std::string(part) + " (" + countText(deviceCount) + ")");
    }
    if (std::find(chosen.begin(), chosen.end(), index) != chosen.end()) {
      throw DeviceSelectionError(Kind::duplicateDevice,
                                 prefix + "duplicate device " + std::to_string(index));
    }
    chosen.push_back(index);
  }
  return chosen;
}

std::vector<std::size_t> defaultDeviceSelection(const std::vector<Device>& devices) {
  std::vector<std::size_t> gpus;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].facts.kind == DeviceKind::gpu) gpus.push_back(i);
  }
  if (!gpus.empty()) return gpus;
  const auto single = defaultDeviceIndex(devices, std::nullopt);
  return single ? std::vector<std::size_t>{*single} : std::vector<std::size_t>{};
}

std::vector<std::size_t> selectDevices(const std::vector<Device>& devices,
                                       const std::optional<std::string>& option,
                                       const std::optional<std::string>& environment) {
  if (option) return parseDeviceList("--devices", *option, devices.size());
  if (environment) return parseDeviceList("VANTORICK_DEVICE", *environment, devices.size());
  return defaultDeviceSelection(devices);
}

std::optional<std::size_t> defaultDeviceIndex(const std::vector<Device>& devices,
                                              const std::optional<std::string>& overrideIndex) {
  if (overrideIndex) {
    const auto chosen = parseDeviceList("VANTORICK_DEVICE", *overrideIndex, devices.size());
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }
  for (const DeviceKind kind : {DeviceKind::gpu, DeviceKind::accelerator, DeviceKind::cpu}) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].facts.kind == kind) return i;
    }
  }
  return std::nullopt;
}

}  // namespace vantorick::gpu
