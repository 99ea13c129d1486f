#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/enum_text.hpp"
#include "core/tuning/fingerprint.hpp"

namespace vantorick {

enum class PerformanceProfile { efficiency, peak };
enum class AutotuneMode { automatic, refresh, off };
enum class TuningProvenance { fallback, tuned, cache, explicitValue };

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

template <>
struct EnumCases<TuningProvenance> {
  static constexpr std::array<std::pair<TuningProvenance, std::string_view>, 4> all{{
      {TuningProvenance::fallback, "fallback"},
      {TuningProvenance::tuned, "tuned"},
      {TuningProvenance::cache, "cache"},
      {TuningProvenance::explicitValue, "explicit"},
  }};
};

// The eight execution parameters of the solver and the loops that drive it.
struct MetalExecutionConfiguration {
  std::int64_t searchThreadgroupSize = 0;
  std::int64_t datasetThreadgroupSize = 0;
  std::int64_t batchNonces = 0;
  std::int64_t prebuildBatchNonces = 0;
  std::int64_t synchronousBuildChunkElements = 0;
  std::int64_t prefetchBuildChunkElements = 0;
  std::int64_t searchPipelineDepth = 0;
  std::int64_t buildPipelineDepth = 0;

  static constexpr std::int64_t maximumBatchOrChunk = 16777216;

  static MetalExecutionConfiguration safeFallback(PerformanceProfile profile);
  bool isValid(const GPUArchitectureFingerprint& fingerprint) const;

  friend bool operator==(const MetalExecutionConfiguration&,
                         const MetalExecutionConfiguration&) = default;
};

void to_json(nlohmann::json& json, const MetalExecutionConfiguration& configuration);
// Throws nlohmann::json exceptions unless every field is an integer in the int64 range.
void from_json(const nlohmann::json& json, MetalExecutionConfiguration& configuration);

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

  std::string normalized() const;
  bool isComplete() const;
  MetalExecutionConfiguration applying(MetalExecutionConfiguration configuration) const;

  friend bool operator==(const MetalExecutionOverrides&, const MetalExecutionOverrides&) = default;
};

void to_json(nlohmann::json& json, const MetalExecutionOverrides& overrides);

// One execution parameter: its canonical override key and where it lives in both records.
struct ExecutionParameter {
  std::string_view key;
  std::int64_t MetalExecutionConfiguration::*field;
  std::optional<std::int64_t> MetalExecutionOverrides::*override;
};

// The eight parameters in canonical key order.
const std::array<ExecutionParameter, 8>& executionParameters();

// Canonical override key -> where the value came from; always all eight keys.
using ProvenanceMap = std::map<std::string, TuningProvenance, std::less<>>;

struct ResolvedTuning {
  MetalExecutionConfiguration configuration;
  ProvenanceMap provenance;
  std::optional<std::string> cacheKey;

  TuningProvenance summaryProvenance() const;

  friend bool operator==(const ResolvedTuning&, const ResolvedTuning&) = default;
};

void to_json(nlohmann::json& json, const ResolvedTuning& resolved);

namespace MetalTuningResolver {

// Fallback, then tuned, then cached values, then every present override; no validity check.
ResolvedTuning resolve(PerformanceProfile profile,
                       const std::optional<MetalExecutionConfiguration>& cached,
                       const std::optional<MetalExecutionConfiguration>& tuned,
                       const MetalExecutionOverrides& overrides,
                       const std::optional<std::string>& cacheKey);

}  // namespace MetalTuningResolver

}  // namespace vantorick
