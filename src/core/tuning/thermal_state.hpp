#pragma once

#include <filesystem>

#include "core/tuning/autotuning_policy.hpp"

namespace vantorick {

// The worst state over the thermal zones under `root` (normally /sys/class/thermal): a zone
// at or above a "passive" trip point is serious, at or above "hot" or "critical" is critical.
// No readable zone gives `unknown`.
ThermalState readThermalState(const std::filesystem::path& root = "/sys/class/thermal");

}  // namespace vantorick
