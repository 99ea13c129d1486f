/*
 * Checks the two outward forms of a miner snapshot: the JSON document, encoded and decoded again,
 * and the flat map of event fields. Tests start either from fullSnapshot, which fills the optional
 * parts, or from the snapshot of a new store, where they are absent. A manual clock keeps times
 * predictable. Between them the tests settle which keys may be missing, which values are refused,
 * and how numbers that are not finite and damaged text are handled.
 */
#include "core/stats/miner_snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using nlohmann::json;
using testing_support::makeStore;
using testing_support::ManualEnvironment;

// Starts from a store's refreshed snapshot, so the session ID, start time and temperatures are
// filled as in use, and then sets further fields by hand. When the snapshot gains a field, set it
// here to something other than its default; otherwise the round trip cannot tell a lost value from
// a default one.
MinerSnapshot fullSnapshot() {
  ManualEnvironment clock;
  // The sample has to be in place before refresh, which copies the temperatures into the snapshot.
  clock.setTemperature(SoCTemperatureSample{55.5, 61.25, 2});
  MinerSnapshot s = makeStore(clock)->refresh();
  s.device = json{
      {"name", "Test GPU"}, {"architectureName", "gfx1100"},    {"generation", "unknown"},
      {"registryID", 7},    {"searchPipelineMaxThreads", 1024}, {"buildPipelineMaxThreads", 512}};
  s.autotuneMode = AutotuneMode::off;
  s.tuning =
      json{{"configuration",
            {{"searchThreadgroupSize", 256},
             {"datasetThreadgroupSize", 128},
             {"batchNonces", 65536},
             {"prebuildBatchNonces", 16384},
             {"synchronousBuildChunkElements", 2097152},
             {"prefetchBuildChunkElements", 1048576},
             {"searchPipelineDepth", 2},
             {"buildPipelineDepth", 2}}},
           {"provenance", {{"batch_nonces", "explicit"}, {"search_pipeline_depth", "fallback"}}},
           {"cacheKey", "abc"}};
  s.poolHost = "pool.example";
  s.poolConnected = true;
  s.job = {"job-1", 614400, s.startedAt, 1.5, "00ff", "007f"};
  // The largest 64-bit value shows that the count stays an integer throughout. A double could not
  // hold it exactly.
  s.nonces = std::numeric_limits<std::uint64_t>::max();
  s.hashrate = 1.25e6;
  s.datasetSource = DatasetBuildSource::prefetched;
  s.datasetWork.coldBuildResumedElements = 12;
  s.datasetWork.searchCommandGPUSeconds = 0.125;
  s.prefetchHeight = 614401;
  s.prefetchProgress = 0.5;
  s.prefetchBuildSeconds = 3.5;
  s.prefetchError = "gone";
  // The values are positional, beginning with the 2.5 expected shares. The luck ratio checked
  // further down is 2 / 2.5 = 0.8.
  s.shares = {2.5, 4, 4, 2, 1, 0, 1, 0};
  s.sharesRejectedByReason = {
      {"low_difficulty", 1}, {"duplicate", 0}, {"stale", 0}, {"unknown_job", 0}, {"other", 0}};
  s.lastRejectReason = "Low difficulty share";
  s.blocksFound = 2;
  s.nodeWarning = "node not synced (blocks 7 of 10)";
  s.activity = "building dataset 45 %";
  s.kernelProgramsCompiled = 2;
  s.kernelProgramsFromCache = 1;
  s.rejectedCandidates = 4;
  s.droppedCandidates = 6;
  s.eventLogDropped = 7;
  s.donation.percent = 5;
  s.donation.activeRecipient = MiningRecipient::donation;
  s.lastError = "last";
  return s;
}

TEST(MinerSnapshotTest, JSONRoundTripKeepsEveryField) {
  const MinerSnapshot original = fullSnapshot();
  // Goes through the encoded text and not only through a json object, so that writing and parsing
  // numbers and strings is covered too.
  const json document = json::parse(encodeSnapshot(original));
  const auto decoded = document.get<MinerSnapshot>();
  EXPECT_EQ(decoded, original);
  EXPECT_EQ(document["sessionID"].get<std::string>().size(), 36u);
  // The time comes from the manual clock, so the exact text can be compared: UTC in whole seconds.
  EXPECT_EQ(document["startedAt"].get<std::string>(), "2027-01-15T08:00:00Z");
  EXPECT_EQ(document["state"], "starting");
  EXPECT_EQ(document["datasetSource"], "prefetched");
  EXPECT_EQ(document["autotuneMode"], "off");
  EXPECT_EQ(document["donation"]["activeRecipient"], "donation");
  EXPECT_EQ(document["eventLogDropped"], 7);
  // Documents written before the candidate and event-log drop counts existed still decode.
  json older = document;
  for (const char* key : {"rejectedCandidates", "droppedCandidates", "eventLogDropped"}) {
    older.erase(key);
  }
  // A missing counter decodes as 0 and does not throw, unlike the required keys tested below.
  EXPECT_EQ(older.get<MinerSnapshot>().rejectedCandidates, 0);
  EXPECT_EQ(older.get<MinerSnapshot>().droppedCandidates, 0);
  EXPECT_EQ(older.get<MinerSnapshot>().eventLogDropped, 0);
}

TEST(MinerSnapshotTest, FreshSnapshotLeavesAbsentFieldsOut) {
  ManualEnvironment clock;
  const json document = json::parse(encodeSnapshot(makeStore(clock)->snapshot()));
  for (const char* key :
       {"device", "autotuneMode", "tuning", "poolHost", "datasetSource", "prefetchHeight",
        "prefetchBuildSeconds", "prefetchError", "lastError", "socTemperatureAverageCelsius",
        "socTemperatureMaximumCelsius", "socTemperatureSessionPeakCelsius"}) {
    // Absent optionals are left out altogether. A key with a null value would also count as
    // contained and fail here.
    EXPECT_FALSE(document.contains(key)) << key;
  }
  // Without a job the key is still there, as an empty object.
  EXPECT_EQ(document["job"], json::object());
  // The work counters are written even when they are zero, so readers can rely on all 24.
  EXPECT_EQ(document["datasetWork"].size(), 24u);
  EXPECT_EQ(document["temperatureSource"], "unavailable");
  EXPECT_EQ(document.get<MinerSnapshot>().schemaVersion, 1);
}

TEST(MinerSnapshotTest, DecodingRefusesMissingOrMistypedRequiredKeys) {
  const json good = json(fullSnapshot());
  for (const char* key : {"sessionID", "nonces", "datasetWork", "shares", "state", "startedAt"}) {
    // Each round damages a fresh copy, so an exception can only come from the one key under test.
    json missing = good;
    missing.erase(key);
    EXPECT_THROW(missing.get<MinerSnapshot>(), json::exception) << key;
  }
  // No value is converted to fit: a negative count, an unknown state, a text that is no time, a
  // number for a bool and a text for a number are all refused.
  const std::pair<const char*, json> mistyped[] = {{"nonces", -1},
                                                   {"state", "sleeping"},
                                                   {"startedAt", "yesterday"},
                                                   {"poolConnected", 1},
                                                   {"hashrate", "fast"}};
  for (const auto& [key, value] : mistyped) {
    json wrong = good;
    wrong[key] = value;
    EXPECT_THROW(wrong.get<MinerSnapshot>(), json::exception) << key;
  }
  json extra = good;
  // An unknown key is ignored and an optional one may be missing, so documents with small
  // differences in their keys still decode.
  extra["unknownKey"] = 1;
  extra.erase("lastError");
  EXPECT_NO_THROW(extra.get<MinerSnapshot>());
}

TEST(MinerSnapshotTest, NonFiniteValuesNeverBecomeNull) {
  MinerSnapshot s = fullSnapshot();
  s.hashrate = std::nan("");
  // The JSON library would write NaN as null, which a reader could not decode as a number, so the
  // encoder throws instead.
  EXPECT_THROW(encodeSnapshot(s), JSONEncodingError);
  s.makeFinite();
  s.socTemperatureMaximumCelsius = std::numeric_limits<double>::infinity();
  s.datasetWork.prefetchBuildGPUSeconds = -std::numeric_limits<double>::infinity();
  // makeFinite treats the two kinds of field differently: a required number such as hashrate
  // becomes 0, while an optional one such as the maximum temperature is removed from the document.
  s.makeFinite();
  const std::string text = encodeSnapshot(s);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_FALSE(json::parse(text).contains("socTemperatureMaximumCelsius"));
  EXPECT_EQ(s.hashrate, 0);
}

TEST(MinerSnapshotTest, InvalidUTF8InTextsStillGivesValidJSON) {
  MinerSnapshot s = fullSnapshot();
  // Holds two bytes that never occur in UTF-8 and, at the end, the first byte of a two-byte
  // character whose second is missing.
  s.lastError = std::string("bad \xff\xfe byte and \xc3");
  const std::string text = encodeSnapshot(s);
  const json document = json::parse(text);
  // EF BF BD is U+FFFD, the replacement character. Each bad byte gets its own, so three appear in
  // all, and the valid text around them is kept.
  EXPECT_EQ(document["lastError"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte and \xEF\xBF\xBD");
}

TEST(MinerSnapshotTest, EventFieldsOfAFreshSnapshotAreTheAlwaysPresentKeys) {
  ManualEnvironment clock;
  const auto fields = makeStore(clock)->snapshot().eventFields();
  // 76, then unanswered and pending shares (also of the donation), 5 kinds of rejection and
  // the dropped candidates, the pool's position in the list and the switches between pools,
  // the blocks found in solo mining.
  EXPECT_EQ(fields.size(), 89u);
  EXPECT_EQ(fields.at("blocks_found"), "0");
  EXPECT_EQ(fields.at("pool_position"), "1");
  EXPECT_EQ(fields.at("pool_switches"), "0");
  EXPECT_EQ(fields.at("shares_rejected_low_difficulty"), "0");
  // Values are texts: fractional numbers keep a decimal point even at zero, counts have none, and
  // booleans are words.
  EXPECT_EQ(fields.at("elapsed_seconds"), "0.0");
  EXPECT_EQ(fields.at("state"), "starting");
  EXPECT_EQ(fields.at("pool_connected"), "false");
  EXPECT_EQ(fields.at("dropped_candidates"), "0");
  EXPECT_EQ(fields.at("temperature_source"), "unavailable");
  EXPECT_EQ(fields.at("donation_scheduled_recipient"), "user");
  // No shares are expected yet, so there is no ratio to give and the key is left out.
  EXPECT_FALSE(fields.contains("share_luck_ratio"));
}

TEST(MinerSnapshotTest, EventFieldsOfOptionalParts) {
  const auto fields = fullSnapshot().eventFields();
  const std::set<std::string> optional{"job_id",
                                       "height",
                                       "difficulty",
                                       "job_target_hex",
                                       "pool_target_hex",
                                       "last_reject_reason",
                                       "node_warning",
                                       "dataset_source",
                                       "prefetch_height",
                                       "prefetch_build_seconds",
                                       "prefetch_error",
                                       "soc_temperature_average_celsius",
                                       "soc_temperature_maximum_celsius",
                                       "soc_temperature_session_peak_celsius",
                                       "share_luck_ratio",
                                       "search_pipeline_max_threads",
                                       "build_pipeline_max_threads",
                                       "gpu_architecture",
                                       "gpu_generation",
                                       "gpu_family",
                                       "autotune_mode",
                                       "threadgroup_size",
                                       "dataset_threadgroup_size",
                                       "batch_nonces",
                                       "prebuild_batch_nonces",
                                       "build_chunk_elements",
                                       "prefetch_chunk_elements",
                                       "search_pipeline_depth",
                                       "build_pipeline_depth",
                                       "tuning_provenance",
                                       "autotune_cache_key",
                                       "tuning_source_batch_nonces",
                                       "tuning_source_search_pipeline_depth"};
  // The set holds 33 keys, so 122 fields are expected in all. The total catches a key that is not
  // listed, and the loop below names one that is missing.
  EXPECT_EQ(fields.size(), 89u + optional.size());
  EXPECT_EQ(fields.at("blocks_found"), "2");
  for (const auto& key : optional) EXPECT_TRUE(fields.contains(key)) << key;
  EXPECT_EQ(fields.at("share_luck_ratio"), "0.8");
  // The device in fullSnapshot has no family entry, yet the field is present and says so.
  EXPECT_EQ(fields.at("gpu_family"), "unknown");
  // One setting is explicit and the other a fallback; the summary reports "explicit".
  EXPECT_EQ(fields.at("tuning_provenance"), "explicit");
  EXPECT_EQ(fields.at("threadgroup_size"), "256");
  EXPECT_EQ(fields.at("nonces"), "18446744073709551615");
  EXPECT_EQ(fields.at("dropped_candidates"), "6");
  EXPECT_EQ(fields.at("dataset_cold_build_resumed_elements_total"), "12");
  // fullSnapshot sets only the GPU part of the search command time, 0.125 s, and the remainder
  // reads 0.0 and not a negative number.
  EXPECT_EQ(fields.at("gpu_search_command_non_gpu_seconds_total"), "0.0");
  EXPECT_EQ(fields.at("soc_temperature_maximum_celsius"), "61.25");
}

TEST(MinerSnapshotTest, DerivedQuantitiesStayInRange) {
  MinerSnapshot s = fullSnapshot();
  // A sample from before the start, as after a clock step, must not give a negative elapsed time
  // or duty cycle. Both read 0.0.
  s.sampledAt = s.startedAt - std::chrono::seconds(5);
  s.searchSeconds = 3;
  EXPECT_EQ(s.eventFields().at("elapsed_seconds"), "0.0");
  EXPECT_EQ(s.eventFields().at("search_duty_cycle"), "0.0");
  s.sampledAt = s.startedAt + std::chrono::seconds(2);
  // 3 s of searching in 2 s elapsed would be 1.5, so the ratio is capped at 1.
  EXPECT_EQ(s.searchDutyCycle(), 1.0);
  s.sampledAt = s.startedAt + std::chrono::seconds(6);
  // Within the range the plain quotient is kept: 3 / 6 = 0.5.
  EXPECT_DOUBLE_EQ(s.searchDutyCycle(), 0.5);
  s.shares.expected = 0;
  // With nothing expected the division has no meaning, so the result is empty and not infinite or
  // zero.
  EXPECT_FALSE(s.shareLuckRatio().has_value());
}

}  // namespace
}  // namespace vantorick
