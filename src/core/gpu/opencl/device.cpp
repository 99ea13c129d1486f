/*
 * Walks the OpenCL platforms and turns each device they list into a Device holding its facts and
 * driver ids. Properties are read through small query helpers that turn a refused query into an
 * empty string or an absent value, so one unanswered property leaves a default and does not drop
 * the device. The architecture name, PCI address and registry id are then derived from those
 * answers, the vendor and platform texts deciding which rule applies. allDevices holds one
 * process-wide lock from its first driver call to its return.
 */
#include "core/gpu/opencl/device.hpp"

#include <CL/cl_ext.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "core/common/text.hpp"
#include "core/gpu/opencl/cl.hpp"

namespace vantorick::gpu {
namespace {

// A text property through one of the clGet*Info functions.
template <typename Object, typename Info>
std::string infoString(cl_int (*get)(Object, Info, std::size_t, void*, std::size_t*), Object object,
                       Info what) {
  // The driver is asked twice, first for the length and then for the text. A failure of either
  // call, or a zero length, gives an empty string, so callers cannot tell a refused query from an
  // empty property.
  std::size_t size = 0;
  if (get(object, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string text(size, '\0');
  if (get(object, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
  // The reported size counts the terminating NUL, which must not stay in the string or later
  // comparisons and searches would see it. A text without one is kept whole.
  text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
  return text;
}

std::string deviceString(cl_device_id device, cl_device_info what) {
  return infoString(clGetDeviceInfo, device, what);
}

std::string platformString(cl_platform_id platform, cl_platform_info what) {
  return infoString(clGetPlatformInfo, platform, what);
}

// T must have the size of the property asked for: the driver refuses a value that is too small for
// its answer, and that comes back as nullopt.
template <typename T>
std::optional<T> deviceValue(cl_device_id device, cl_device_info what) {
  T value{};
  if (clGetDeviceInfo(device, what, sizeof value, &value, nullptr) != CL_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// FNV-1a over the texts and numbers that identify a device on this machine.
std::uint64_t stableIdentity(const std::string& platformName, const std::string& deviceName,
                             std::uint64_t vendorId, std::size_t platformIndex,
                             std::size_t deviceIndex) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](const std::string& bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
    // Closes each text with a byte that valid UTF-8 never contains, so that "ab" then "c" hashes
    // differently from "a" then "bc".
    hash ^= 0xff;
    hash *= 0x100000001b3ULL;
  };
  mix(platformName);
  mix(deviceName);
  mix(std::to_string(vendorId));
  // The two positions tell identical cards in one machine apart. They also tie the id to the
  // enumeration order: a card listed at another position gets another id.
  mix(std::to_string(platformIndex));
  mix(std::to_string(deviceIndex));
  return hash;
}

std::string lowerDashed(std::string_view text) {
  std::string dashed = asciiLower(text);
  for (auto& c : dashed) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '-';
  }
  return dashed;
}

// NVIDIA's bus-id query; the Khronos headers do not carry it.
constexpr cl_device_info kPciBusIdNV = 0x4008;
constexpr cl_device_info kPciSlotIdNV = 0x4009;
constexpr cl_device_info kPciDomainIdNV = 0x400A;

bool hasExtension(cl_device_id device, std::string_view name) {
  // The driver lists its extensions in one space-separated string. A hit counts only when bounded
  // by a space or an end of the list, so a name that is merely the beginning of a longer one is
  // passed over and the search resumes one character further.
  const std::string extensions = deviceString(device, CL_DEVICE_EXTENSIONS);
  const std::string_view list = extensions;
  for (std::size_t at = list.find(name); at != std::string_view::npos;
       at = list.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

// The vendor queries in turn; absent when the driver answers none of them.
std::optional<std::string> pciBusIdOf(cl_device_id device, const std::string& vendor) {
  if (hasExtension(device, "cl_khr_pci_bus_info")) {
    if (const auto info =
            deviceValue<cl_device_pci_bus_info_khr>(device, CL_DEVICE_PCI_BUS_INFO_KHR)) {
      return pciBusIdText(info->pci_domain, info->pci_bus, info->pci_device, info->pci_function);
    }
  }
  if (hasExtension(device, "cl_amd_device_attribute_query")) {
    const auto topology = deviceValue<cl_device_topology_amd>(device, CL_DEVICE_TOPOLOGY_AMD);
    // The answer is a union, and its PCIe members mean something only when the type tag says so.
    if (topology && topology->raw.type == CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD) {
      // The AMD query has no domain; the bytes are unsigned despite their cl_char type.
      const auto byte = [](cl_char value) { return static_cast<std::uint8_t>(value); };
      // A bus of 0xc1 held as a signed char is -63 and would widen to ffffffc1; through the cast
      // it prints as c1.
      return pciBusIdText(0, byte(topology->pcie.bus), byte(topology->pcie.device),
                          byte(topology->pcie.function));
    }
  }
  if (vendor.find("NVIDIA") != std::string::npos) {
    const auto bus = deviceValue<cl_uint>(device, kPciBusIdNV);
    const auto slot = deviceValue<cl_uint>(device, kPciSlotIdNV);
    if (bus && slot) {
      // Bus and slot are both required, while a driver that does not answer for the domain is
      // taken to be in domain 0.
      const cl_uint domain = deviceValue<cl_uint>(device, kPciDomainIdNV).value_or(0);
      // The slot packs the device number above three function bits: slot 9 is device 1, function
      // 1.
      return pciBusIdText(domain, *bus, *slot >> 3, *slot & 7);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string pciBusIdText(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                         std::uint32_t function) {
  char text[32];
  // The widths are minimums padded with zeros: domain 0, bus 193, device 0, function 1 gives
  // "0000:c1:00.1".
  std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", domain, bus, device, function);
  return text;
}

std::string architectureNameFor(const std::string& platformName, const std::string& deviceName,
                                const std::string& vendor, std::optional<int> nvidiaMajor,
                                std::optional<int> nvidiaMinor) {
  // PoCL names CPU devices "<driver>-<llvm cpu>-<model>".
  if (platformName.find("Portable Computing Language") != std::string::npos) {
    // Takes the part between the first two dashes: "cpu-haswell-model" gives "haswell". With one
    // dash it is everything after it, and with none the rules below apply.
    const auto first = deviceName.find('-');
    if (first != std::string::npos) {
      const auto second = deviceName.find('-', first + 1);
      return deviceName.substr(
          first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
  }
  // Drops feature suffixes: "gfx90a:sramecc+:xnack-" becomes "gfx90a". Without a colon, find
  // returns npos and substr keeps the whole name.
  if (deviceName.starts_with("gfx")) return deviceName.substr(0, deviceName.find(':'));
  if (nvidiaMajor && nvidiaMinor) {
    // Major 8 and minor 6 give "sm_86".
    return "sm_" + std::to_string(*nvidiaMajor) + std::to_string(*nvidiaMinor);
  }
  if (vendor.find("Apple") != std::string::npos) return lowerDashed(deviceName);
  return lowerDashed(deviceName);
}

std::vector<Device> allDevices() {
  // The ICD loader's first call sets it up, and not safely from two threads at once (a rig's
  // devices start together).
  static std::mutex discovery;
  std::lock_guard lock(discovery);
  std::vector<Device> devices;
  cl_uint platformCount = 0;
  if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0) {
    return devices;
  }
  std::vector<cl_platform_id> platforms(platformCount);
  if (clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS) return devices;

  for (std::size_t p = 0; p < platforms.size(); ++p) {
    cl_uint count = 0;
    // A platform with no devices reports an error here and not a zero count. Only that platform is
    // skipped; the others are still listed.
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) {
      continue;
    }
    std::vector<cl_device_id> ids(count);
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr) !=
        CL_SUCCESS) {
      continue;
    }
    const std::string platformName = platformString(platforms[p], CL_PLATFORM_NAME);
    for (std::size_t d = 0; d < ids.size(); ++d) {
      Device device;
      device.handle = std::make_shared<DeviceHandle>(DeviceHandle{platforms[p], ids[d]});
      auto& f = device.facts;
      f.name = deviceString(ids[d], CL_DEVICE_NAME);
      f.vendor = deviceString(ids[d], CL_DEVICE_VENDOR);
      f.platformName = platformName;
      const auto type = deviceValue<cl_device_type>(ids[d], CL_DEVICE_TYPE).value_or(0);
      // The type is a bit field that can carry further bits, such as the default-device one, so
      // bits are tested rather than compared. The first match wins, and a failed query reads as 0
      // and ends as other.
      f.kind = (type & CL_DEVICE_TYPE_GPU)           ? DeviceKind::gpu
               : (type & CL_DEVICE_TYPE_ACCELERATOR) ? DeviceKind::accelerator
               : (type & CL_DEVICE_TYPE_CPU)         ? DeviceKind::cpu
                                                     : DeviceKind::other;
      // Zero in either memory size means that the driver did not answer.
      f.globalMemoryBytes = deviceValue<cl_ulong>(ids[d], CL_DEVICE_GLOBAL_MEM_SIZE).value_or(0);
      f.maxAllocationBytes =
          deviceValue<cl_ulong>(ids[d], CL_DEVICE_MAX_MEM_ALLOC_SIZE).value_or(0);
      // CPU devices count as unified whatever the driver says; for the rest, a refused query means
      // separate memory.
      f.unifiedMemory =
          f.kind == DeviceKind::cpu ||
          deviceValue<cl_bool>(ids[d], CL_DEVICE_HOST_UNIFIED_MEMORY).value_or(CL_FALSE) == CL_TRUE;
      // Both stay absent for other vendors, which keeps architectureNameFor from choosing the
      // "sm_" form.
      std::optional<int> major, minor;
      if (f.vendor.find("NVIDIA") != std::string::npos) {
        major = deviceValue<cl_uint>(ids[d], CL_DEVICE_COMPUTE_CAPABILITY_MAJOR_NV);
        minor = deviceValue<cl_uint>(ids[d], CL_DEVICE_COMPUTE_CAPABILITY_MINOR_NV);
      }
      f.architectureName = architectureNameFor(platformName, f.name, f.vendor, major, minor);
      f.pciBusId = pciBusIdOf(ids[d], f.vendor);
      f.registryID =
          stableIdentity(platformName, f.name,
                         deviceValue<cl_uint>(ids[d], CL_DEVICE_VENDOR_ID).value_or(0), p, d);
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

}  // namespace vantorick::gpu
