#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick {

// One device of a selection and its index in the devices listing.
struct SelectedDevice {
  std::size_t index = 0;
  gpu::Device device;
};

// Every device of the selection, in the order it names them (the default: every GPU, else the
// one default device). A bad list throws before anything starts; empty when there is no device.
std::vector<SelectedDevice> chooseCommandDevices(const std::vector<gpu::Device>& devices,
                                                 const std::optional<std::string>& option,
                                                 const std::optional<std::string>& environment);

// The same on this machine's devices, the command's --devices and the process environment.
std::vector<SelectedDevice> chooseCommandDevices(const ParsedCommandLine& parsed);
// The same on the given devices (this machine's, listed once).
std::vector<SelectedDevice> chooseCommandDevices(const ParsedCommandLine& parsed,
                                                 const std::vector<gpu::Device>& devices);

}  // namespace vantorick
