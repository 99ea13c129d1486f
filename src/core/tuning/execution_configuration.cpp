/*
 * Checks, merges and serializes the execution parameters. Tables of member pointers tie each
 * parameter's names to its field in the configuration and in the overrides, so the conversions are
 * loops over rows rather than code per field. The resolver starts from the fallback, lets tuned,
 * cached and explicit values replace it in that order, and updates the provenance map in step with
 * the values.
 */
#include "core/tuning/execution_configuration.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/tuning/strict_json.hpp"

namespace vantorick {
namespace {

using Config = MetalExecutionConfiguration;
using Overrides = MetalExecutionOverrides;

// JSON keys are the field names.
struct NamedField {
  const char* name;
  // Both pointers in a row must name the same parameter, or applying() would copy an override into
  // the wrong field.
  std::int64_t Config::*field;
  std::optional<std::int64_t> Overrides::*override;
};
// Drives the JSON conversions, isComplete() and applying(). A parameter without a row here would
// silently drop out of all of them; it also needs a row in kNormalizedOrder and in
// executionParameters().
constexpr NamedField kFieldNames[] = {
    {"searchThreadgroupSize", &Config::searchThreadgroupSize, &Overrides::searchThreadgroupSize},
    {"datasetThreadgroupSize", &Config::datasetThreadgroupSize, &Overrides::datasetThreadgroupSize},
    {"batchNonces", &Config::batchNonces, &Overrides::batchNonces},
    {"prebuildBatchNonces", &Config::prebuildBatchNonces, &Overrides::prebuildBatchNonces},
    {"synchronousBuildChunkElements", &Config::synchronousBuildChunkElements,
     &Overrides::synchronousBuildChunkElements},
    {"prefetchBuildChunkElements", &Config::prefetchBuildChunkElements,
     &Overrides::prefetchBuildChunkElements},
    {"searchPipelineDepth", &Config::searchPipelineDepth, &Overrides::searchPipelineDepth},
    {"buildPipelineDepth", &Config::buildPipelineDepth, &Overrides::buildPipelineDepth},
};

// The short keys of the normalized text, in their own (alphabetical) order.
struct NormalizedField {
  const char* token;
  std::optional<std::int64_t> Overrides::*override;
};
// Rows are written out in exactly this order, with no sorting. Moving a row or renaming a token
// changes the text for unchanged overrides, so it would no longer match text stored earlier.
constexpr NormalizedField kNormalizedOrder[] = {
    {"batch", &Overrides::batchNonces},
    {"buildChunk", &Overrides::synchronousBuildChunkElements},
    {"buildDepth", &Overrides::buildPipelineDepth},
    {"datasetTG", &Overrides::datasetThreadgroupSize},
    {"prefetchChunk", &Overrides::prefetchBuildChunkElements},
    {"prebuildBatch", &Overrides::prebuildBatchNonces},
    {"searchDepth", &Overrides::searchPipelineDepth},
    {"searchTG", &Overrides::searchThreadgroupSize},
};

// The width test must stay ahead of the modulo, which it shields from dividing by zero. The cap of
// 1024 holds even when the device allows more. With width 32 and limit 512, 128 passes, 48 fails
// on divisibility and 1024 on the limit.
bool validThreadgroup(std::int64_t size, std::int64_t width, std::int64_t limit) {
  // A width of zero or less can divide nothing.
  return size > 0 && width > 0 && size <= std::min<std::int64_t>(limit, 1024) && size % width == 0;
}

bool inRange(std::int64_t value, std::int64_t lower, std::int64_t upper) {
  return value >= lower && value <= upper;
}

}  // namespace

// Only the batch size depends on the profile. The device is not consulted, so isValid() can still
// refuse the result, for example where the search limit is 64 and the fallback asks for 128.
Config Config::safeFallback(PerformanceProfile profile) {
  Config c;
  c.searchThreadgroupSize = 128;
  c.datasetThreadgroupSize = 256;
  c.batchNonces = profile == PerformanceProfile::peak ? 1048576 : 262144;
  c.prebuildBatchNonces = 65536;
  c.synchronousBuildChunkElements = 2097152;
  c.prefetchBuildChunkElements = 1048576;
  c.searchPipelineDepth = 2;
  c.buildPipelineDepth = 2;
  return c;
}

// The search size is held against the search width and limit, the dataset size against the build
// ones. A default-constructed configuration, all zeros, is not valid.
bool Config::isValid(const GPUArchitectureFingerprint& fingerprint) const {
  if (!validThreadgroup(searchThreadgroupSize, fingerprint.searchThreadExecutionWidth,
                        fingerprint.searchMaxThreadsPerThreadgroup)) {
    return false;
  }
  if (!validThreadgroup(datasetThreadgroupSize, fingerprint.buildThreadExecutionWidth,
                        fingerprint.buildMaxThreadsPerThreadgroup)) {
    return false;
  }
  for (const auto value : {batchNonces, prebuildBatchNonces, synchronousBuildChunkElements,
                           prefetchBuildChunkElements}) {
    // Both bounds are inclusive, so 16777216 itself is accepted.
    if (!inRange(value, 1, maximumBatchOrChunk)) return false;
  }
  return inRange(searchPipelineDepth, 1, 4) && inRange(buildPipelineDepth, 1, 4);
}

void to_json(nlohmann::json& json, const Config& configuration) {
  json = nlohmann::json::object();
  for (const auto& named : kFieldNames) json[named.name] = configuration.*named.field;
}

// Fields are assigned as they are read, so an exception at a later key leaves the earlier ones
// already overwritten.
void from_json(const nlohmann::json& json, Config& configuration) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, "configuration is not an object", &json);
  }
  for (const auto& named : kFieldNames) {
    configuration.*named.field = strict_json::integer(json, named.name);
  }
}

// Unset fields are spelled out as "auto", so the text has an entry for each row. With only
// batchNonces set to 262144 it begins "batch=262144;buildChunk=auto;buildDepth=auto".
std::string Overrides::normalized() const {
  std::string text;
  for (const auto& field : kNormalizedOrder) {
    if (!text.empty()) text += ';';
    const auto& value = this->*field.override;
    text += std::string(field.token) + "=" + (value ? std::to_string(*value) : "auto");
  }
  return text;
}

// Tests presence, not value: an override of 0 counts as set.
bool Overrides::isComplete() const {
  return std::ranges::all_of(
      kFieldNames, [this](const auto& named) { return (this->*named.override).has_value(); });
}

// Works on its own copy and returns it. Present values are taken unchecked, so validity has to be
// tested on the result.
Config Overrides::applying(Config configuration) const {
  for (const auto& named : kFieldNames) {
    if (const auto& value = this->*named.override) configuration.*named.field = *value;
  }
  return configuration;
}

void to_json(nlohmann::json& json, const Overrides& overrides) {
  // Starting from an object makes empty overrides come out as {} instead of null.
  json = nlohmann::json::object();
  for (const auto& named : kFieldNames) {
    if (const auto& value = overrides.*named.override) json[named.name] = *value;
  }
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. These keys differ from the JSON field names: synchronousBuildChunkElements is
// build_chunk_elements here.
const std::array<ExecutionParameter, 8>& executionParameters() {
  static const std::array<ExecutionParameter, 8> parameters{{
      {"search_threadgroup_size", &Config::searchThreadgroupSize,
       &Overrides::searchThreadgroupSize},
      {"dataset_threadgroup_size", &Config::datasetThreadgroupSize,
       &Overrides::datasetThreadgroupSize},
      {"batch_nonces", &Config::batchNonces, &Overrides::batchNonces},
      {"prebuild_batch_nonces", &Config::prebuildBatchNonces, &Overrides::prebuildBatchNonces},
      {"build_chunk_elements", &Config::synchronousBuildChunkElements,
       &Overrides::synchronousBuildChunkElements},
      {"prefetch_chunk_elements", &Config::prefetchBuildChunkElements,
       &Overrides::prefetchBuildChunkElements},
      {"search_pipeline_depth", &Config::searchPipelineDepth, &Overrides::searchPipelineDepth},
      {"build_pipeline_depth", &Config::buildPipelineDepth, &Overrides::buildPipelineDepth},
  }};
  return parameters;
}

// Reports the strongest source found among the parameters, in the order explicit, cache, tuned.
// One override on top of seven cached values therefore gives explicit, and an empty map gives
// fallback.
TuningProvenance ResolvedTuning::summaryProvenance() const {
  const auto any = [this](TuningProvenance wanted) {
    return std::ranges::any_of(provenance,
                               [&](const auto& entry) { return entry.second == wanted; });
  };
  for (const auto candidate :
       {TuningProvenance::explicitValue, TuningProvenance::cache, TuningProvenance::tuned}) {
    if (any(candidate)) return candidate;
  }
  return TuningProvenance::fallback;
}

void to_json(nlohmann::json& json, const ResolvedTuning& resolved) {
  json = nlohmann::json::object();
  json["configuration"] = resolved.configuration;
  nlohmann::json provenance = nlohmann::json::object();
  for (const auto& [key, value] : resolved.provenance) provenance[key] = std::string(text(value));
  json["provenance"] = provenance;
  if (resolved.cacheKey) json["cacheKey"] = *resolved.cacheKey;
}

namespace MetalTuningResolver {

ResolvedTuning resolve(PerformanceProfile profile, const std::optional<Config>& cached,
                       const std::optional<Config>& tuned, const Overrides& overrides,
                       const std::optional<std::string>& cacheKey) {
  ResolvedTuning resolved;
  // Marks every parameter at once, which is what fills the map with all the keys; later calls
  // overwrite the earlier marks.
  const auto setAll = [&](TuningProvenance provenance) {
    for (const auto& parameter : executionParameters()) {
      resolved.provenance[std::string(parameter.key)] = provenance;
    }
  };
  resolved.configuration = Config::safeFallback(profile);
  setAll(TuningProvenance::fallback);
  if (tuned) {
    resolved.configuration = *tuned;
    setAll(TuningProvenance::tuned);
  }
  // A cached configuration replaces the tuned one whole, with no mixing of fields. It wins when
  // both are given because it comes second.
  if (cached) {
    resolved.configuration = *cached;
    setAll(TuningProvenance::cache);
  }
  resolved.configuration = overrides.applying(resolved.configuration);
  // Relabels just the overridden keys. With no cached or tuned values and only batchNonces set,
  // batch_nonces becomes explicit and the other seven stay fallback.
  for (const auto& parameter : executionParameters()) {
    if (overrides.*parameter.override) {
      resolved.provenance[std::string(parameter.key)] = TuningProvenance::explicitValue;
    }
  }
  resolved.cacheKey = cacheKey;
  return resolved;
}

}  // namespace MetalTuningResolver

}  // namespace vantorick
