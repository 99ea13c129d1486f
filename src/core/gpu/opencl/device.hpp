#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorick::gpu {

enum class DeviceKind { gpu, accelerator, cpu, other };

// What the miner needs to know about one OpenCL device.
struct DeviceFacts {
  std::string name;
  std::string vendor;
  std::string platformName;
  std::string architectureName;
  std::uint64_t registryID = 0;
  std::uint64_t globalMemoryBytes = 0;
  std::uint64_t maxAllocationBytes = 0;
  bool unifiedMemory = false;
  DeviceKind kind = DeviceKind::other;
  // "0000:03:00.0" when the driver tells it; it finds the card's sensors.
  std::optional<std::string> pciBusId;
};

struct DeviceHandle;  // the driver's identity of a device, known only inside this layer

struct Device {
  DeviceFacts facts;
  std::shared_ptr<const DeviceHandle> handle;
};

// Every device of every platform, in platform order; empty when there is none.
std::vector<Device> allDevices();

// The sysfs spelling of a PCI address: domain:bus:device.function in lower-case hex.
std::string pciBusIdText(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                         std::uint32_t function);

// Short architecture text from the facts OpenCL reports.
std::string architectureNameFor(const std::string& platformName, const std::string& deviceName,
                                const std::string& vendor, std::optional<int> nvidiaMajor,
                                std::optional<int> nvidiaMinor);

}  // namespace vantorick::gpu
