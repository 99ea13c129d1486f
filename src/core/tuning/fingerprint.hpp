#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/gpu/device_info.hpp"

namespace vantorick {

// Identity of a GPU, its pipelines and the operating system; keys tuning results.
struct GPUArchitectureFingerprint {
  std::string deviceName;
  std::string architectureName;
  std::optional<std::int64_t> highestKnownAppleFamily;
  AppleSiliconGeneration generation = AppleSiliconGeneration::unknown;
  std::int64_t searchThreadExecutionWidth = 0;
  std::int64_t searchMaxThreadsPerThreadgroup = 0;
  std::int64_t buildThreadExecutionWidth = 0;
  std::int64_t buildMaxThreadsPerThreadgroup = 0;
  std::string operatingSystemBuild;

  // The generation, when not given, follows from the device name.
  static GPUArchitectureFingerprint make(std::string deviceName, std::string architectureName,
                                         std::optional<std::int64_t> highestKnownAppleFamily,
                                         std::optional<AppleSiliconGeneration> generation,
                                         std::int64_t searchThreadExecutionWidth,
                                         std::int64_t searchMaxThreadsPerThreadgroup,
                                         std::int64_t buildThreadExecutionWidth,
                                         std::int64_t buildMaxThreadsPerThreadgroup,
                                         std::string operatingSystemBuild);

  static AppleSiliconGeneration generationFor(std::string_view deviceName) {
    return appleSiliconGeneration(deviceName);
  }
  static std::optional<std::int64_t> highestKnownAppleFamilyOf(
      const std::set<std::int64_t>& supportedFamilies) {
    return vantorick::highestKnownAppleFamily(supportedFamilies);
  }
  // The kernel's release and version ("uname -rv"), else the human-readable system version.
  static std::string currentOperatingSystemBuild();

  // "apple" and the family number, or "unknown".
  std::string familyName() const;

  friend bool operator==(const GPUArchitectureFingerprint&,
                         const GPUArchitectureFingerprint&) = default;
};

void to_json(nlohmann::json& json, const GPUArchitectureFingerprint& fingerprint);
// Strict: integers must be JSON integers in range, the generation a known text.
void from_json(const nlohmann::json& json, GPUArchitectureFingerprint& fingerprint);

// The human-readable system version: PRETTY_NAME of /etc/os-release, else "uname -sr".
std::string operatingSystemVersionText();

}  // namespace vantorick
