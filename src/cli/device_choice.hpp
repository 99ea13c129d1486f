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

}  // namespace vantorick
