#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick {

// The device `mine` and `benchmark` run on: the first of the selection that --devices,
// VANTORICK_DEVICE or the default (every GPU, else the one default device) makes. A bad list
// throws before anything starts. Until one process mines on several devices, a selection of
// more than one says on `err` which device is used. Absent when there is no device at all.
std::optional<gpu::Device> chooseCommandDevice(const std::vector<gpu::Device>& devices,
                                               const std::optional<std::string>& option,
                                               const std::optional<std::string>& environment,
                                               std::ostream& err);

// The same on this machine's devices, the command's --devices and the process environment.
std::optional<gpu::Device> chooseCommandDevice(const ParsedCommandLine& parsed, std::ostream& err);

// A device of the selection with its index in the `devices` listing.
struct ChosenDevice {
  std::size_t index = 0;
  gpu::Device device;
};
// Every device of the selection, in the order given; empty when there is no device at all.
std::vector<ChosenDevice> chooseRigDevices(const std::vector<gpu::Device>& devices,
                                           const std::optional<std::string>& option,
                                           const std::optional<std::string>& environment);
std::vector<ChosenDevice> chooseRigDevices(const ParsedCommandLine& parsed);

}  // namespace vantorick
