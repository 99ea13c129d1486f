#include "cli/device_choice.hpp"

#include <cstdlib>

#include "core/gpu/device_selection.hpp"

namespace vantorick {

std::optional<gpu::Device> chooseCommandDevice(const std::vector<gpu::Device>& devices,
                                               const std::optional<std::string>& option,
                                               const std::optional<std::string>& environment,
                                               std::ostream& err) {
  const auto chosen = gpu::selectDevices(devices, option, environment);
  if (chosen.empty()) return std::nullopt;
  const std::size_t first = chosen.front();
  if (chosen.size() > 1) {
    err << "mining on several devices is not available yet: using device " << first << " ("
        << devices[first].facts.name << "), the first of the " << chosen.size() << " selected"
        << std::endl;
  }
  return devices[first];
}

namespace {

std::optional<std::string> deviceEnvironment() {
  const char* environment = std::getenv("VANTORICK_DEVICE");
  return environment ? std::optional<std::string>(environment) : std::nullopt;
}

}  // namespace

std::optional<gpu::Device> chooseCommandDevice(const ParsedCommandLine& parsed, std::ostream& err) {
  return chooseCommandDevice(gpu::allDevices(), parsed.option("devices"), deviceEnvironment(), err);
}

std::vector<SelectedDevice> chooseCommandDevices(const std::vector<gpu::Device>& devices,
                                                 const std::optional<std::string>& option,
                                                 const std::optional<std::string>& environment) {
  std::vector<SelectedDevice> selected;
  for (const std::size_t index : gpu::selectDevices(devices, option, environment)) {
    selected.push_back({index, devices[index]});
  }
  return selected;
}

std::vector<SelectedDevice> chooseCommandDevices(const ParsedCommandLine& parsed) {
  return chooseCommandDevices(gpu::allDevices(), parsed.option("devices"), deviceEnvironment());
}

}  // namespace vantorick
