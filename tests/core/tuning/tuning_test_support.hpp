#pragma once

#include "core/tuning/fingerprint.hpp"

namespace vantorick::testing_support {

// A device with the limits of a typical GPU pipeline pair.
inline GPUArchitectureFingerprint sampleFingerprint() {
  return GPUArchitectureFingerprint::make("Apple M3 Pro", "applegpu_g15s", 9, std::nullopt, 32,
                                          1024, 32, 1024, "23E224");
}

}  // namespace vantorick::testing_support
