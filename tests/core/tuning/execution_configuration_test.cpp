/*
 * Checks how a Metal execution configuration is put together, validated and written out, and how
 * the device fingerprint it is validated against is built and decoded. The resolver starts from
 * the profile's fallback, lets a tuned and then a cached configuration replace it, and applies
 * explicit overrides to single fields last, recording a provenance per field. Many cases start
 * from safeFallback and sampleFingerprint and change little, so a failure points at one rule.
 * Exact JSON and text comparisons make key names and their order part of the contract.
 */
#include "core/tuning/execution_configuration.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "tuning_test_support.hpp"

namespace vantorick {
namespace {

using Config = MetalExecutionConfiguration;
using Overrides = MetalExecutionOverrides;
using testing_support::sampleFingerprint;

// Tokens stand in alphabetical order, which is not the order of the fields in Overrides.
const std::string kAllAuto =
    "batch=auto;buildChunk=auto;buildDepth=auto;datasetTG=auto;prefetchChunk=auto;"
    "prebuildBatch=auto;searchDepth=auto;searchTG=auto";

TEST(ExecutionConfigurationTest, FallbackTableDiffersOnlyInBatchNonces) {
  const Config efficiency = Config::safeFallback(PerformanceProfile::efficiency);
  const Config peak = Config::safeFallback(PerformanceProfile::peak);
  // nlohmann::json keeps object keys sorted by default, so the dump does not depend on the order
  // in which fields are written.
  EXPECT_EQ(nlohmann::json(efficiency).dump(),
            R"({"batchNonces":262144,"buildPipelineDepth":2,"datasetThreadgroupSize":256,)"
            R"("prebuildBatchNonces":65536,"prefetchBuildChunkElements":1048576,)"
            R"("searchPipelineDepth":2,"searchThreadgroupSize":128,)"
            R"("synchronousBuildChunkElements":2097152})");
  Config expectedPeak = efficiency;
  expectedPeak.batchNonces = 1048576;
  EXPECT_EQ(peak, expectedPeak);
  EXPECT_TRUE(efficiency.isValid(sampleFingerprint()));
  EXPECT_TRUE(peak.isValid(sampleFingerprint()));
}

TEST(ExecutionConfigurationTest, ValidityRules) {
  struct Case {
    const char* what;
    // Receives both objects because a threadgroup size is valid only relative to the fingerprint's
    // width and limit.
    std::function<void(Config&, GPUArchitectureFingerprint&)> change;
    bool valid;
  };
  // The starting point is valid: search size 128 and dataset size 256, with widths of 32 and
  // limits of 1024. Sizes must be multiples of the width, so 96 fails at width 64 (remainder 32)
  // and 48 at width 32 (remainder 16). Upper bounds are inclusive: 2^24 nonces and search depth 4
  // pass, one more fails.
  const Case cases[] = {
      {"96 with width 64",
       [](Config& c, auto& f) { c.searchThreadgroupSize = 96, f.searchThreadExecutionWidth = 64; },
       false},
      {"2048 under a 4096 limit",
       [](Config& c, auto& f) {
         // 2048 is a multiple of 32 and below the pipeline's 4096, so only a fixed cap can reject
         // it; the next case shows that 1024 is still within that cap.
         c.searchThreadgroupSize = 2048, f.searchMaxThreadsPerThreadgroup = 4096,
         f.searchThreadExecutionWidth = 32;
       },
       false},
      {"1024 under a 4096 limit",
       [](Config& c, auto& f) {
         c.searchThreadgroupSize = 1024, f.searchMaxThreadsPerThreadgroup = 4096;
       },
       true},
      {"search width 0", [](Config&, auto& f) { f.searchThreadExecutionWidth = 0; }, false},
      {"search width -32", [](Config&, auto& f) { f.searchThreadExecutionWidth = -32; }, false},
      {"search size above the pipeline limit",
       [](Config& c, auto& f) {
         c.searchThreadgroupSize = 256, f.searchMaxThreadsPerThreadgroup = 128;
       },
       false},
      {"search size 0", [](Config& c, auto&) { c.searchThreadgroupSize = 0; }, false},
      {"dataset not a multiple", [](Config& c, auto&) { c.datasetThreadgroupSize = 48; }, false},
      {"build width 0", [](Config&, auto& f) { f.buildThreadExecutionWidth = 0; }, false},
      {"dataset above the build limit",
       [](Config& c, auto& f) {
         // The dataset size is held to the build pipeline's limit; the search limit stays at 1024
         // here and would admit 512.
         c.datasetThreadgroupSize = 512, f.buildMaxThreadsPerThreadgroup = 256;
       },
       false},
      {"batch 2^24", [](Config& c, auto&) { c.batchNonces = 16777216; }, true},
      {"batch 2^24 + 1", [](Config& c, auto&) { c.batchNonces = 16777217; }, false},
      {"prebuild 0", [](Config& c, auto&) { c.prebuildBatchNonces = 0; }, false},
      {"build chunk 2^24 + 1", [](Config& c, auto&) { c.synchronousBuildChunkElements = 16777217; },
       false},
      {"prefetch chunk 1", [](Config& c, auto&) { c.prefetchBuildChunkElements = 1; }, true},
      {"prefetch chunk -1", [](Config& c, auto&) { c.prefetchBuildChunkElements = -1; }, false},
      {"search depth 4", [](Config& c, auto&) { c.searchPipelineDepth = 4; }, true},
      {"search depth 5", [](Config& c, auto&) { c.searchPipelineDepth = 5; }, false},
      {"build depth 0", [](Config& c, auto&) { c.buildPipelineDepth = 0; }, false},
  };
  for (const auto& c : cases) {
    Config config = Config::safeFallback(PerformanceProfile::efficiency);
    auto fingerprint = sampleFingerprint();
    c.change(config, fingerprint);
    EXPECT_EQ(config.isValid(fingerprint), c.valid) << c.what;
  }
}

// One override at a time changes exactly its own field, token and provenance key.
TEST(ExecutionConfigurationTest, EachOverrideChangesOnlyItsFieldTokenAndProvenance) {
  struct Case {
    // Member pointers tie an optional override to the plain field of the same name, so one loop
    // covers all eight pairs.
    std::optional<std::int64_t> Overrides::*override;
    std::int64_t Config::*field;
    const char* token;
    const char* key;
  };
  const Case cases[] = {
      {&Overrides::batchNonces, &Config::batchNonces, "batch", "batch_nonces"},
      {&Overrides::synchronousBuildChunkElements, &Config::synchronousBuildChunkElements,
       "buildChunk", "build_chunk_elements"},
      {&Overrides::buildPipelineDepth, &Config::buildPipelineDepth, "buildDepth",
       "build_pipeline_depth"},
      {&Overrides::datasetThreadgroupSize, &Config::datasetThreadgroupSize, "datasetTG",
       "dataset_threadgroup_size"},
      {&Overrides::prefetchBuildChunkElements, &Config::prefetchBuildChunkElements, "prefetchChunk",
       "prefetch_chunk_elements"},
      {&Overrides::prebuildBatchNonces, &Config::prebuildBatchNonces, "prebuildBatch",
       "prebuild_batch_nonces"},
      {&Overrides::searchPipelineDepth, &Config::searchPipelineDepth, "searchDepth",
       "search_pipeline_depth"},
      {&Overrides::searchThreadgroupSize, &Config::searchThreadgroupSize, "searchTG",
       "search_threadgroup_size"},
  };
  // The peak table is cached while the efficiency profile is requested: batch 1048576 in the
  // result instead of 262144 shows that the cache replaced the fallback.
  const Config cached = Config::safeFallback(PerformanceProfile::peak);
  for (const auto& c : cases) {
    Overrides overrides;
    // 3 differs from each cached value, so the change is visible. As a threadgroup size it is not
    // a multiple of 32, yet resolve keeps it: it receives no fingerprint, and validity is a
    // separate isValid call.
    overrides.*c.override = 3;
    const std::string expectedText = [&] {
      std::string text = kAllAuto;
      // The search is case-sensitive, so batch=auto matches at the start of the text and not
      // inside prebuildBatch=auto.
      const std::string from = std::string(c.token) + "=auto";
      text.replace(text.find(from), from.size(), std::string(c.token) + "=3");
      return text;
    }();
    EXPECT_EQ(overrides.normalized(), expectedText) << c.token;
    EXPECT_FALSE(overrides.isComplete());

    const auto resolved = MetalTuningResolver::resolve(PerformanceProfile::efficiency, cached,
                                                       std::nullopt, overrides, "k");
    Config expected = cached;
    expected.*c.field = 3;
    EXPECT_EQ(resolved.configuration, expected) << c.token;
    // Ends the test on a wrong count; an empty map would let the loop below pass without checking
    // anything.
    ASSERT_EQ(resolved.provenance.size(), 8u);
    for (const auto& [key, provenance] : resolved.provenance) {
      EXPECT_EQ(provenance,
                key == c.key ? TuningProvenance::explicitValue : TuningProvenance::cache)
          << c.token << " " << key;
    }
    // One explicit field is enough to make the summary explicit, though the other seven come from
    // the cache.
    EXPECT_EQ(resolved.summaryProvenance(), TuningProvenance::explicitValue);
  }
}

TEST(ExecutionConfigurationTest, NormalizedTexts) {
  Overrides overrides;
  EXPECT_EQ(overrides.normalized(), kAllAuto);
  overrides.searchThreadgroupSize = 256;
  EXPECT_EQ(overrides.normalized(),
            "batch=auto;buildChunk=auto;buildDepth=auto;datasetTG=auto;prefetchChunk=auto;"
            "prebuildBatch=auto;searchDepth=auto;searchTG=256");
  // The values are assigned by position: searchThreadgroupSize gets 1, batchNonces 3 and
  // buildPipelineDepth 8. Reordering the fields would break this case, because the text stays
  // sorted by token.
  const Overrides all{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(all.isComplete());
  EXPECT_EQ(all.normalized(),
            "batch=3;buildChunk=5;buildDepth=8;datasetTG=2;prefetchChunk=6;prebuildBatch=4;"
            "searchDepth=7;searchTG=1");
  // Unset overrides are left out of the JSON instead of being written as null.
  EXPECT_EQ(nlohmann::json(Overrides{}).dump(), "{}");
  Overrides two;
  two.batchNonces = 9;
  two.buildPipelineDepth = 1;
  EXPECT_EQ(nlohmann::json(two).dump(), R"({"batchNonces":9,"buildPipelineDepth":1})");
}

TEST(ExecutionConfigurationTest, ResolverLayersFallbackTunedCacheAndExplicit) {
  // The three layers all differ: tuned changes the batch from 262144 to 524288, and cached also
  // raises the search depth from 2 to 3. The resulting values therefore reveal which layer won.
  Config tuned = Config::safeFallback(PerformanceProfile::efficiency);
  tuned.batchNonces = 524288;
  Config cached = tuned;
  cached.searchPipelineDepth = 3;
  struct Case {
    std::optional<Config> cached;
    std::optional<Config> tuned;
    Config configuration;
    TuningProvenance provenance;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Config::safeFallback(PerformanceProfile::efficiency),
       TuningProvenance::fallback},
      {std::nullopt, tuned, tuned, TuningProvenance::tuned},
      {cached, std::nullopt, cached, TuningProvenance::cache},
      {cached, tuned, cached, TuningProvenance::cache},  // the cache is applied last
  };
  for (const auto& c : cases) {
    const auto resolved = MetalTuningResolver::resolve(PerformanceProfile::efficiency, c.cached,
                                                       c.tuned, {}, std::nullopt);
    EXPECT_EQ(resolved.configuration, c.configuration);
    EXPECT_EQ(resolved.summaryProvenance(), c.provenance);
    EXPECT_EQ(resolved.provenance.size(), 8u);
    for (const auto& [key, provenance] : resolved.provenance) EXPECT_EQ(provenance, c.provenance);
    EXPECT_EQ(nlohmann::json(resolved).contains("cacheKey"), false);
  }
  // The key is recorded even when no cached configuration is given, and the provenance still says
  // fallback. Provenance keys are in snake_case, while configuration keys are the camelCase field
  // names.
  const auto keyed =
      MetalTuningResolver::resolve(PerformanceProfile::peak, std::nullopt, std::nullopt, {}, "abc");
  const nlohmann::json json = keyed;
  EXPECT_EQ(json.at("cacheKey"), "abc");
  EXPECT_EQ(json.at("provenance").at("batch_nonces"), "fallback");
  EXPECT_EQ(json.at("configuration").at("batchNonces"), 1048576);
}

TEST(FingerprintTest, FamilyNameGenerationAndJson) {
  auto fingerprint = sampleFingerprint();
  EXPECT_EQ(fingerprint.generation, AppleSiliconGeneration::m3);  // derived from the name
  EXPECT_EQ(fingerprint.familyName(), "apple9");
  const nlohmann::json json = fingerprint;
  EXPECT_EQ(json.dump(),
            R"({"architectureName":"applegpu_g15s","buildMaxThreadsPerThreadgroup":1024,)"
            R"("buildThreadExecutionWidth":32,"deviceName":"Apple M3 Pro","generation":"m3",)"
            R"("highestKnownAppleFamily":9,"operatingSystemBuild":"23E224",)"
            R"("searchMaxThreadsPerThreadgroup":1024,"searchThreadExecutionWidth":32})");
  EXPECT_EQ(json.get<GPUArchitectureFingerprint>(), fingerprint);

  fingerprint.highestKnownAppleFamily.reset();
  fingerprint.generation = AppleSiliconGeneration::m1;  // given explicitly, kept
  EXPECT_EQ(fingerprint.familyName(), "unknown");
  const nlohmann::json without = fingerprint;
  EXPECT_FALSE(without.contains("highestKnownAppleFamily"));
  // The device name still says M3 while the generation is m1, so equality needs decoding to take
  // the stored generation and not derive it from the name again.
  EXPECT_EQ(without.get<GPUArchitectureFingerprint>(), fingerprint);
  EXPECT_EQ(GPUArchitectureFingerprint::make("gfx1100", "gfx1100", std::nullopt,
                                             AppleSiliconGeneration::m2, 32, 1024, 32, 1024, "x")
                .generation,
            AppleSiliconGeneration::m2);
}

TEST(FingerprintTest, DecodingRejectsFloatsHugeIntegersAndUnknownGenerations) {
  const nlohmann::json good = sampleFingerprint();
  // Number conversions that nlohmann::json makes silently must throw here: a plain integer read
  // would turn 32.0 into 32, and 2^64 - 1 does not fit a signed 64-bit integer. Numbers given as
  // text and text given as a number are refused as well.
  const std::pair<const char*, nlohmann::json> bad[] = {
      {"searchThreadExecutionWidth", 32.5},
      {"searchThreadExecutionWidth", 32.0},
      {"buildMaxThreadsPerThreadgroup", 18446744073709551615ULL},
      {"highestKnownAppleFamily", "9"},
      {"generation", "m9"},
      {"deviceName", 7},
  };
  for (const auto& [key, value] : bad) {
    nlohmann::json json = good;
    json[key] = value;
    EXPECT_THROW(json.get<GPUArchitectureFingerprint>(), nlohmann::json::exception) << key;
  }
}

TEST(FingerprintTest, OperatingSystemBuildIsTheKernelReleaseAndVersion) {
  const std::string build = GPUArchitectureFingerprint::currentOperatingSystemBuild();
  utsname name{};
  // After a failed call the zeroed struct would hold empty strings, so the comparison below would
  // mean nothing.
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(build, std::string(name.release) + " " + name.version);
  EXPECT_FALSE(operatingSystemVersionText().empty());
}

}  // namespace
}  // namespace vantorick
