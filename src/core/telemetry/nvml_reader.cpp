#include "core/telemetry/nvml_reader.hpp"

#include <dlfcn.h>

// NVML's device handle type, opaque; declared by its own name so that the handles of the
// library and ours are one type.
struct nvmlDevice_st;

namespace vantorick {
namespace {

// The few NVML declarations used, as the library's ABI defines them.
using NvmlReturn = int;
using NvmlDevice = nvmlDevice_st*;
constexpr NvmlReturn kNvmlSuccess = 0;
constexpr int kNvmlTemperatureGpu = 0;

using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using HandleByBusIdFn = NvmlReturn (*)(const char*, NvmlDevice*);
using TemperatureFn = NvmlReturn (*)(NvmlDevice, int, unsigned int*);
using UnsignedFn = NvmlReturn (*)(NvmlDevice, unsigned int*);

template <typename Function>
Function symbol(void* library, const char* name) {
  return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

struct NvmlReader::Api {
  void* library = nullptr;
  ShutdownFn shutdown = nullptr;
  HandleByBusIdFn handleByBusId = nullptr;
  TemperatureFn temperature = nullptr;
  UnsignedFn fanSpeed = nullptr;
  UnsignedFn powerUsage = nullptr;
};

NvmlReader::NvmlReader(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;
  auto api = std::make_unique<Api>();
  api->library = handle;
  const auto init = symbol<InitFn>(handle, "nvmlInit_v2");
  api->shutdown = symbol<ShutdownFn>(handle, "nvmlShutdown");
  api->handleByBusId = symbol<HandleByBusIdFn>(handle, "nvmlDeviceGetHandleByPciBusId_v2");
  api->temperature = symbol<TemperatureFn>(handle, "nvmlDeviceGetTemperature");
  api->fanSpeed = symbol<UnsignedFn>(handle, "nvmlDeviceGetFanSpeed");
  api->powerUsage = symbol<UnsignedFn>(handle, "nvmlDeviceGetPowerUsage");
  if (!init || !api->shutdown || !api->handleByBusId || !api->temperature || !api->fanSpeed ||
      !api->powerUsage || init() != kNvmlSuccess) {
    dlclose(handle);
    return;
  }
  api_ = std::move(api);
}

NvmlReader::~NvmlReader() {
  if (!api_) return;
  api_->shutdown();
  dlclose(api_->library);
}

GpuSensors NvmlReader::read(const std::string& pciBusId) {
  GpuSensors sensors;
  if (!api_) return sensors;
  NvmlDevice device = nullptr;
  if (api_->handleByBusId(pciBusId.c_str(), &device) != kNvmlSuccess) return sensors;
  unsigned int value = 0;
  if (api_->temperature(device, kNvmlTemperatureGpu, &value) == kNvmlSuccess) {
    sensors.temperatureCelsius = value;
  }
  // Fan speed is a percentage of the maximum; passively cooled boards answer "not supported".
  if (api_->fanSpeed(device, &value) == kNvmlSuccess) sensors.fanPercent = value;
  if (api_->powerUsage(device, &value) == kNvmlSuccess) sensors.powerWatts = value / 1000.0;
  return sensors;
}

}  // namespace vantorick
