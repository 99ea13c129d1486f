/*
 * Turns a device selection into the devices themselves, each paired with its index in the listing.
 * The shortest overload lists this machine's devices, the next adds --devices and
 * VANTORICK_DEVICE, and the first has gpu::selectDevices resolve them.
 */
#include "cli/device_choice.hpp"

#include <cstdlib>

#include "core/gpu/device_selection.hpp"

namespace vantorick {

namespace {

// Keeps an unset variable (none) apart from one set to an empty string.
std::optional<std::string> deviceEnvironment() {
  const char* environment = std::getenv("VANTORICK_DEVICE");
  return environment ? std::optional<std::string>(environment) : std::nullopt;
}

}  // namespace

std::vector<SelectedDevice> chooseCommandDevices(const std::vector<gpu::Device>& devices,
                                                 const std::optional<std::string>& option,
                                                 const std::optional<std::string>& environment) {
  std::vector<SelectedDevice> selected;
  for (const std::size_t index : gpu::selectDevices(devices, option, environment)) {
    // The index refers to the vector passed in, so it has meaning only for that listing.
    selected.push_back({index, devices[index]});
  }
  return selected;
}

std::vector<SelectedDevice> chooseCommandDevices(const ParsedCommandLine& parsed) {
  return chooseCommandDevices(parsed, gpu::allDevices());
}

std::vector<SelectedDevice> chooseCommandDevices(const ParsedCommandLine& parsed,
                                                 const std::vector<gpu::Device>& devices) {
  return chooseCommandDevices(devices, parsed.option("devices"), deviceEnvironment());
}

}  // namespace vantorick
