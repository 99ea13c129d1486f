#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/enum_text.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick {

enum class AppleSiliconGeneration { m1, m2, m3, m4, m5, m6, unknown };

template <>
struct EnumCases<AppleSiliconGeneration> {
  static constexpr std::array<std::pair<AppleSiliconGeneration, std::string_view>, 7> all{{
      {AppleSiliconGeneration::m1, "m1"},
      {AppleSiliconGeneration::m2, "m2"},
      {AppleSiliconGeneration::m3, "m3"},
      {AppleSiliconGeneration::m4, "m4"},
      {AppleSiliconGeneration::m5, "m5"},
      {AppleSiliconGeneration::m6, "m6"},
      {AppleSiliconGeneration::unknown, "unknown"},
  }};
};

// Description of one GPU; the four pipeline fields are set only by a constructed solver.
struct MetalDeviceInfo {
  std::string name;
  std::string architectureName;
  std::optional<std::int64_t> highestKnownAppleFamily;
  AppleSiliconGeneration generation = AppleSiliconGeneration::unknown;
  std::uint64_t registryID = 0;
  std::uint64_t recommendedWorkingSetBytes = 0;
  std::uint64_t maxBufferBytes = 0;
  bool unifiedMemory = false;
  std::optional<std::int64_t> searchPipelineMaxThreads;
  std::optional<std::int64_t> buildPipelineMaxThreads;
  std::optional<std::int64_t> searchThreadExecutionWidth;
  std::optional<std::int64_t> buildThreadExecutionWidth;

  friend bool operator==(const MetalDeviceInfo&, const MetalDeviceInfo&) = default;
};

void to_json(nlohmann::json& json, const MetalDeviceInfo& info);
void from_json(const nlohmann::json& json, MetalDeviceInfo& info);

// "m6" down to "m1" as whole words of the lower-cased name; the first match wins.
AppleSiliconGeneration appleSiliconGeneration(std::string_view deviceName);
std::optional<std::int64_t> highestKnownAppleFamily(
    const std::set<std::int64_t>& supportedFamilies);

// The record of a device as the listing shows it (no pipeline fields).
MetalDeviceInfo deviceInfo(const gpu::DeviceFacts& facts);

// One record per OpenCL device, in platform order; never fails.
std::vector<MetalDeviceInfo> listDevices();

}  // namespace vantorick
