#pragma once

#include <memory>
#include <string>

#include "core/telemetry/gpu_sensors.hpp"

namespace vantorick {

// NVIDIA cards through NVML, loaded at run time so that the miner needs no NVIDIA package to
// build or start: temperature of the GPU core, fan speed in percent, board power. The library
// is opened and initialised in the constructor and shut down in the destructor; without the
// library, without any needed entry point, or when initialisation fails, every reading is
// empty. read() changes no state of the reader (NVML itself is thread-safe): any thread.
class NvmlReader : public GpuSensorSource {
 public:
  explicit NvmlReader(const std::string& library = "libnvidia-ml.so.1");
  ~NvmlReader() override;
  NvmlReader(const NvmlReader&) = delete;
  NvmlReader& operator=(const NvmlReader&) = delete;

  bool loaded() const { return api_ != nullptr; }
  GpuSensors read(const std::string& pciBusId) override;

 private:
  struct Api;
  std::unique_ptr<Api> api_;
};

}  // namespace vantorick
