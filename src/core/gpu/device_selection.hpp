#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick::gpu {

// A device list that names no valid set of devices; the text names the bad element.
class DeviceSelectionError : public Error {
 public:
  enum class Kind { emptyElement, notAnIndex, unknownDevice, duplicateDevice, allMixed };

  DeviceSelectionError(Kind kind, const std::string& description)
      : Error(description), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// "all" or comma-separated indices into the devices listing, in the order given. `source`
// ("--devices", "VANTORICK_DEVICE") opens every error message.
std::vector<std::size_t> parseDeviceList(std::string_view source, std::string_view text,
                                         std::size_t deviceCount);

// Every GPU; with none, the one default device (first accelerator, else first CPU device):
// a CPU device per core would only compete with itself. Empty when there is no device.
std::vector<std::size_t> defaultDeviceSelection(const std::vector<Device>& devices);

// The --devices text wins over VANTORICK_DEVICE, which wins over the default.
std::vector<std::size_t> selectDevices(const std::vector<Device>& devices,
                                       const std::optional<std::string>& option,
                                       const std::optional<std::string>& environment);

// The first GPU, else the first accelerator, else the first CPU device. An override (the
// text of VANTORICK_DEVICE, a device list) chooses its first device instead; a bad one is an
// error.
std::optional<std::size_t> defaultDeviceIndex(const std::vector<Device>& devices,
                                              const std::optional<std::string>& overrideIndex);

}  // namespace vantorick::gpu
