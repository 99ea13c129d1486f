#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/common/enum_text.hpp"

namespace vantorick {

enum class PerformanceProfile { efficiency, peak };
enum class AutotuneMode { automatic, refresh, off };

template <>
struct EnumCases<PerformanceProfile> {
  static constexpr std::array<std::pair<PerformanceProfile, std::string_view>, 2> all{{
      {PerformanceProfile::efficiency, "efficiency"},
      {PerformanceProfile::peak, "peak"},
  }};
};

template <>
struct EnumCases<AutotuneMode> {
  static constexpr std::array<std::pair<AutotuneMode, std::string_view>, 3> all{{
      {AutotuneMode::automatic, "auto"},
      {AutotuneMode::refresh, "refresh"},
      {AutotuneMode::off, "off"},
  }};
};

// The user's partial execution overrides; an empty field is left to tuning.
struct MetalExecutionOverrides {
  std::optional<std::int64_t> searchThreadgroupSize;
  std::optional<std::int64_t> datasetThreadgroupSize;
  std::optional<std::int64_t> batchNonces;
  std::optional<std::int64_t> prebuildBatchNonces;
  std::optional<std::int64_t> synchronousBuildChunkElements;
  std::optional<std::int64_t> prefetchBuildChunkElements;
  std::optional<std::int64_t> searchPipelineDepth;
  std::optional<std::int64_t> buildPipelineDepth;

  friend bool operator==(const MetalExecutionOverrides&, const MetalExecutionOverrides&) = default;
};

}  // namespace vantorick
