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
  enum class Kind {
    emptyElement,
    notAnIndex,
    unknownDevice,
    duplicateDevice,
    allMixed,
    unknownBusId
  };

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
// The same where an element may also be a PCI bus id ("0000:03:00.0" or "03:00.0"), matched
// against each device's bus id (none when the driver does not tell it).
std::vector<std::size_t> parseDeviceList(std::string_view source, std::string_view text,
                                         const std::vector<std::optional<std::string>>& busIds);

// "0000:03:00.0" for "0000:03:00.0" or "03:00.0" in any case (domain 0 when left out);
// nothing for a text that is no bus id.
std::optional<std::string> normalizedBusId(std::string_view text);

// One device element, an index or a bus id, to its place in the listing; none when it matches
// no device. Throws notAnIndex (behind `source`) when it is neither.
std::optional<std::size_t> findDevice(std::string_view source, std::string_view element,
                                      const std::vector<std::optional<std::string>>& busIds);

// "0 (0000:03:00.0), 1 (no bus id)", or "none": what an unknown device is told against.
std::string presentDevicesText(const std::vector<std::optional<std::string>>& busIds);

// The bus ids of a device list, in its order.
std::vector<std::optional<std::string>> busIdsOf(const std::vector<Device>& devices);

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
