#pragma once

#include <filesystem>
#include <string>

#include "core/telemetry/gpu_sensors.hpp"

namespace vantorick {

// AMD cards (amdgpu) through the hwmon directory of their PCI device:
// <root>/bus/pci/devices/<bus id>/hwmon/hwmon*/. Temperature prefers the sensor labelled
// "edge", the die reading every amdgpu generation has and the one comparable with NVIDIA's
// core temperature; "junction" (the hot spot, newer cards only) runs 10-20 °C above it. Without
// those labels, temp1. Fan: fan1_input in RPM and pwm1 / pwm1_max as a percentage. Power:
// power1_average, else power1_input (newer kernels), in microwatts. Stateless: any thread.
class HwmonReader : public GpuSensorSource {
 public:
  explicit HwmonReader(std::filesystem::path root = "/sys") : root_(std::move(root)) {}
  GpuSensors read(const std::string& pciBusId) override;

 private:
  std::filesystem::path root_;
};

}  // namespace vantorick
