/*
 * Turns a sampled miner state into two outward forms: a flat map of strings for events, and a JSON
 * document that can be read back. One table of work metrics drives the event text, the JSON
 * writer, the JSON reader and the clean-up of non-finite values, so these agree on the metrics.
 * Reading is strict: a missing required key or a wrong type throws one of the JSON library's
 * exceptions, while keys added later may be absent. Run makeFinite on a snapshot before encoding
 * it, because the encoder throws on NaN or infinity.
 */
#include "core/stats/miner_snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "core/common/number_text.hpp"
#include "core/stratum/rejection_reasons.hpp"

namespace vantorick {
namespace {

using nlohmann::json;

// Typed reads of a decoded document: a missing key or a wrong type is a decoding error.
const json& member(const json& object, const char* key) {
  // The object test comes first so that a number or array in place of an object is reported as a
  // missing key too, and at() below cannot fail.
  if (!object.is_object() || !object.contains(key)) {
    throw json::other_error::create(501, std::string("missing key ") + key, &object);
  }
  return object.at(key);
}

void require(bool ok, const char* key, const json& value) {
  if (!ok) throw json::type_error::create(302, std::string("wrong type for ") + key, &value);
}

// Integers pass as well, so a document that holds 5 where a double is expected reads as 5.0.
double readDouble(const json& value, const char* key) {
  require(value.is_number(), key, value);
  return value.get<double>();
}
// The library stores parsed non-negative integers as unsigned. One above INT64_MAX, such as
// 9223372036854775808, would turn negative in the conversion, so it is refused first. A number
// with a fraction part, even 3.0, is refused as well.
std::int64_t readInteger(const json& value, const char* key) {
  require(value.is_number_integer(), key, value);
  if (value.is_number_unsigned()) {
    require(value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX), key, value);
  }
  return value.get<std::int64_t>();
}
// Looks at how the library stored the number: parsed text without a minus sign qualifies, but a
// value put into a document from a signed C++ integer does not, even when it is positive. The full
// 64-bit range is accepted.
std::uint64_t readUnsigned(const json& value, const char* key) {
  require(value.is_number_unsigned(), key, value);
  return value.get<std::uint64_t>();
}
std::string readString(const json& value, const char* key) {
  require(value.is_string(), key, value);
  return value.get<std::string>();
}
// Text of the wrong shape and impossible dates end in the same exception as a value that is not a
// string.
WallTime readDate(const json& value, const char* key) {
  const auto date = parseISODate(readString(value, key));
  require(date.has_value(), key, value);
  return *date;
}
// Text that names no value of E is a decoding error, with no fallback: a document using an enum
// value unknown to this build is refused.
template <typename E>
E readEnum(const json& value, const char* key) {
  const auto parsed = fromText<E>(readString(value, key));
  require(parsed.has_value(), key, value);
  return *parsed;
}

// An absent key clears the field, so reading into a used object leaves no old value behind. A key
// that is present goes to the reader even when its value is null, and the readers in use here
// refuse null.
template <typename T, typename Read>
void readOptional(const json& object, const char* key, std::optional<T>& field, Read read) {
  if (object.contains(key)) {
    field = read(object.at(key), key);
  } else {
    field.reset();
  }
}

// An empty field is left out instead of being written as null, which is the form readOptional
// expects.
template <typename T>
void writeOptional(json& object, const char* key, const std::optional<T>& field) {
  if (field) object[key] = *field;
}

// Declared as a double so that std::max gets two arguments of one type.
constexpr double kNoSeconds = 0;
// Rows of the metric table. A row sets one of its three member pointers and leaves the others
// null; the code that walks the table picks the type by testing them. The member's name, turned
// into a string, is its key in the JSON document, so renaming a member changes the document
// format.
#define COUNT(field, key) \
  { #field, key, true, &DatasetWorkMetrics::field, nullptr, nullptr }
// As COUNT, but for a member held as an unsigned 64-bit number; it needs a pointer of its own
// because the pointer's type includes the member's.
#define UCOUNT(field, key) \
  { #field, key, true, nullptr, &DatasetWorkMetrics::field, nullptr }
// Here the flag is false, which sets durations apart from whole-number counts.
#define SECONDS(field, key) \
  { #field, key, false, nullptr, nullptr, &DatasetWorkMetrics::field }

// Falls through to seconds when both count pointers are null, so a row with no pointer set would
// dereference a null member pointer.
std::string workText(const WorkMetricField& field, const DatasetWorkMetrics& metrics) {
  if (field.count) return numberText(metrics.*field.count);
  if (field.unsignedCount) return numberText(metrics.*field.unsignedCount);
  return numberText(metrics.*field.seconds);
}

double positiveDifference(double a, double b) {
  return std::max(a - b, kNoSeconds);
}

}  // namespace

// Adding a metric takes a row here and a larger array size in the return type and the local. A
// size larger than the number of rows compiles but leaves rows of null pointers, which workText
// would dereference. A new row also becomes a required key in readWork, so documents written
// without it stop decoding. The table is built once, on first use, and callers share it.
const std::array<WorkMetricField, 24>& workMetricFields() {
  static const std::array<WorkMetricField, 24> fields{{
      COUNT(coldBuildsCompleted, "dataset_cold_builds_completed_total"),
      COUNT(coldBuildsCancelled, "dataset_cold_builds_cancelled_total"),
      COUNT(coldBuildsFailed, "dataset_cold_builds_failed_total"),
      COUNT(coldBuildsResumed, "dataset_cold_builds_resumed_total"),
      UCOUNT(coldBuildResumedElements, "dataset_cold_build_resumed_elements_total"),
      SECONDS(coldBuildWallSeconds, "dataset_cold_build_wall_seconds_total"),
      SECONDS(coldBuildGPUSeconds, "dataset_cold_build_gpu_seconds_total"),
      COUNT(prefetchBuildsStarted, "dataset_prefetch_builds_started_total"),
      COUNT(prefetchBuildsCompleted, "dataset_prefetch_builds_completed_total"),
      COUNT(prefetchBuildsCancelled, "dataset_prefetch_builds_cancelled_total"),
      COUNT(prefetchBuildsFailed, "dataset_prefetch_builds_failed_total"),
      COUNT(prefetchBuildsDiscarded, "dataset_prefetch_builds_discarded_total"),
      SECONDS(prefetchBuildWallSeconds, "dataset_prefetch_build_wall_seconds_total"),
      SECONDS(prefetchBuildGPUSeconds, "dataset_prefetch_build_gpu_seconds_total"),
      SECONDS(prefetchWastedWallSeconds, "dataset_prefetch_wasted_wall_seconds_total"),
      SECONDS(prefetchWastedGPUSeconds, "dataset_prefetch_wasted_gpu_seconds_total"),
      COUNT(buildCommandsCompleted, "gpu_build_commands_completed_total"),
      SECONDS(buildCommandWallSeconds, "gpu_build_command_wall_seconds_total"),
      SECONDS(buildCommandGPUSeconds, "gpu_build_command_gpu_seconds_total"),
      COUNT(searchCommandsCompleted, "gpu_search_commands_completed_total"),
      SECONDS(searchCommandWallSeconds, "gpu_search_command_wall_seconds_total"),
      SECONDS(searchCommandGPUSeconds, "gpu_search_command_gpu_seconds_total"),
      SECONDS(searchCommandWallBusySeconds, "gpu_search_command_wall_busy_seconds_total"),
      SECONDS(searchCommandGPUBusySeconds, "gpu_search_command_gpu_busy_seconds_total"),
  }};
  return fields;
}

// The wall clock can be set back while mining, which would put the sample before the start; that
// counts as 0 seconds.
double MinerSnapshot::elapsedSeconds() const {
  return std::max(secondsBetween(startedAt, sampledAt), 0.0);
}

// Takes searchSeconds as a sum over the devices. With two devices, 100 seconds elapsed and 150
// searched, 150 / 100 / 2 gives 0.75. Zero, negative and NaN elapsed times all fail the comparison
// and give 0.
double MinerSnapshot::searchDutyCycle() const {
  const double elapsed = secondsBetween(startedAt, sampledAt);
  if (!(elapsed > 0)) return 0;
  // Several devices search at once: the duty cycle is their mean.
  const double devicesSearching = devices.size() > 1 ? static_cast<double>(devices.size()) : 1;
  // An empty device list divides by 1 just as a single device does, so a snapshot without device
  // figures still gets a duty cycle.
  const double ratio = searchSeconds / elapsed / devicesSearching;
  // Tested before the clamp, which would not turn NaN into a number. An infinite ratio needs no
  // test: the clamp brings it to 1.
  if (std::isnan(ratio)) return 0;
  return std::clamp(ratio, 0.0, 1.0);
}

// Above 1 means more accepted shares than expected: 12 accepted against 10 expected gives 1.2.
// Without a positive expectation, NaN included, there is no ratio, and eventFields leaves the key
// out.
std::optional<double> MinerSnapshot::shareLuckRatio() const {
  if (!(shares.expected > 0)) return std::nullopt;
  return static_cast<double>(shares.accepted) / shares.expected;
}

// Prepares the snapshot for encodeJSON, which throws on a single NaN or infinity anywhere in the
// document. Required values are replaced through finiteOr, while optional ones are emptied,
// because a missing reading can be expressed there. The members are listed by hand, so a new
// double in the snapshot has to be added to the matching list.
void MinerSnapshot::makeFinite() {
  for (double* value :
       {&hashrate, &averageHashrate, &effectiveHashrate, &datasetBuildSeconds,
        &datasetBuildGPUSeconds, &datasetActivationSeconds, &datasetActivationSecondsTotal,
        &datasetPrefetchWaitSecondsTotal, &prefetchProgress, &gpuSeconds, &searchSeconds,
        &shares.expected, &donation.windowSeconds, &donation.searchSeconds,
        &donation.shares.expected, &searchNonGPUBusySeconds}) {
    *value = finiteOr(*value);
  }
  // Whole-number rows have a null seconds pointer and are skipped, as integers are finite by
  // nature.
  for (const auto& field : workMetricFields()) {
    if (field.seconds) datasetWork.*field.seconds = finiteOr(datasetWork.*field.seconds);
  }
  for (std::optional<double>* value :
       {&job.difficulty, &prefetchBuildSeconds, &socTemperatureAverageCelsius,
        &socTemperatureMaximumCelsius, &socTemperatureSessionPeakCelsius}) {
    // The first test matters: an empty optional must not be dereferenced.
    if (*value && !std::isfinite(**value)) value->reset();
  }
  // The same two rules for a device: rates and times become finite numbers, while sensor readings
  // disappear.
  for (auto& device : devices) {
    for (double* value :
         {&device.hashrate, &device.averageHashrate, &device.searchSeconds, &device.gpuSeconds}) {
      *value = finiteOr(*value);
    }
    for (std::optional<double>* value :
         {&device.temperatureCelsius, &device.fanPercent, &device.powerWatts}) {
      if (*value && !std::isfinite(**value)) value->reset();
    }
  }
}

// Builds the flat form for events, with values already as text. The first block holds keys that
// are present whatever the state; later steps add those that depend on optional data. Later steps
// use emplace, which keeps an existing entry, so on equal keys the earlier value wins. The map
// sorts by key, so the order of the lines here does not show in the result.
std::map<std::string, std::string> MinerSnapshot::eventFields() const {
  std::map<std::string, std::string> fields{
      {"elapsed_seconds", numberText(elapsedSeconds())},
      {"state", std::string(text(state))},
      {"profile", profile},
      {"nonces", numberText(nonces)},
      {"hashrate", numberText(hashrate)},
      {"average_hashrate", numberText(averageHashrate)},
      {"effective_hashrate", numberText(effectiveHashrate)},
      {"gpu_seconds", numberText(gpuSeconds)},
      {"search_seconds", numberText(searchSeconds)},
      {"search_duty_cycle", numberText(searchDutyCycle())},
      {"dataset_bytes", numberText(datasetBytes)},
      {"dataset_build_seconds", numberText(datasetBuildSeconds)},
      {"dataset_build_gpu_seconds", numberText(datasetBuildGPUSeconds)},
      {"dataset_activation_seconds", numberText(datasetActivationSeconds)},
      {"dataset_activations_total", numberText(datasetActivations)},
      {"dataset_built_activations_total", numberText(datasetBuiltActivations)},
      {"dataset_prefetched_activations_total", numberText(datasetPrefetchedActivations)},
      {"dataset_cached_activations_total", numberText(datasetCachedActivations)},
      {"dataset_activation_seconds_total", numberText(datasetActivationSecondsTotal)},
      {"dataset_prefetch_waits_total", numberText(datasetPrefetchWaits)},
      {"dataset_prefetch_wait_seconds_total", numberText(datasetPrefetchWaitSecondsTotal)},
      {"prefetch_progress", numberText(prefetchProgress)},
      {"gpu_build_command_non_gpu_seconds_total",
       numberText(positiveDifference(datasetWork.buildCommandWallSeconds,
                                     datasetWork.buildCommandGPUSeconds))},
      {"gpu_search_command_non_gpu_seconds_total",
       numberText(positiveDifference(datasetWork.searchCommandWallSeconds,
                                     datasetWork.searchCommandGPUSeconds))},
      {"gpu_search_command_non_gpu_busy_seconds_total", numberText(searchNonGPUBusySeconds)},
      {"pool_connected", booleanText(poolConnected)},
      {"pool_position", numberText(poolPosition)},
      {"pool_switches", numberText(poolSwitches)},
      {"blocks_found", numberText(blocksFound)},
      {"reconnects", numberText(reconnects)},
      {"protocol_errors", numberText(protocolErrors)},
      {"rejected_candidates", numberText(rejectedCandidates)},
      {"dropped_candidates", numberText(droppedCandidates)},
      {"thermal_state", thermalState},
      {"soc_temperature_sensor_count", numberText(socTemperatureSensorCount)},
      {"temperature_source", temperatureSource},
      {"shares_expected", numberText(shares.expected)},
      {"shares_found", numberText(shares.found)},
      {"shares_submitted", numberText(shares.submitted)},
      {"shares_accepted", numberText(shares.accepted)},
      {"shares_rejected", numberText(shares.rejected)},
      {"shares_stale", numberText(shares.stale)},
      {"shares_unanswered", numberText(shares.unanswered)},
      {"shares_pending", numberText(shares.pending)},
      {"donation_percent", numberText(donation.percent)},
      {"donation_scheduled_recipient", std::string(text(donation.scheduledRecipient))},
      {"donation_active_recipient", std::string(text(donation.activeRecipient))},
      {"donation_window_seconds", numberText(donation.windowSeconds)},
      {"donation_search_seconds", numberText(donation.searchSeconds)},
      {"donation_nonces", numberText(donation.nonces)},
      {"donation_shares_expected", numberText(donation.shares.expected)},
      {"donation_shares_found", numberText(donation.shares.found)},
      {"donation_shares_submitted", numberText(donation.shares.submitted)},
      {"donation_shares_accepted", numberText(donation.shares.accepted)},
      {"donation_shares_rejected", numberText(donation.shares.rejected)},
      {"donation_shares_stale", numberText(donation.shares.stale)},
      {"donation_shares_unanswered", numberText(donation.shares.unanswered)},
      {"donation_shares_pending", numberText(donation.shares.pending)},
      {"donation_switches", numberText(donation.switches)},
      {"donation_failures", numberText(donation.failures)},
  };
  // Uses the table's event key, not the member name that the JSON document uses:
  // coldBuildsCompleted appears here as dataset_cold_builds_completed_total.
  for (const auto& field : workMetricFields()) {
    fields.emplace(field.eventKey, workText(field, datasetWork));
  }
  // For optional numbers; optional strings and enums are added directly, since they do not go
  // through numberText.
  const auto put = [&fields](const char* key, const auto& value) {
    if (value) fields.emplace(key, numberText(*value));
  };
  if (job.id) fields.emplace("job_id", *job.id);
  put("height", job.height);
  put("difficulty", job.difficulty);
  if (job.targetHex) fields.emplace("job_target_hex", *job.targetHex);
  if (job.poolTargetHex) fields.emplace("pool_target_hex", *job.poolTargetHex);
  // Walks the known labels instead of the map, so the set of keys stays the same from event to
  // event: a reason not met yet shows as 0, and a map entry outside the labels is not reported.
  for (const auto label : rejectionReasonLabels()) {
    const auto found = sharesRejectedByReason.find(std::string(label));
    fields.emplace("shares_rejected_" + std::string(label),
                   numberText(found == sharesRejectedByReason.end() ? 0 : found->second));
  }
  if (lastRejectReason) fields.emplace("last_reject_reason", *lastRejectReason);
  if (nodeWarning) fields.emplace("node_warning", *nodeWarning);
  if (datasetSource) fields.emplace("dataset_source", std::string(text(*datasetSource)));
  put("prefetch_height", prefetchHeight);
  put("prefetch_build_seconds", prefetchBuildSeconds);
  if (prefetchError) fields.emplace("prefetch_error", *prefetchError);
  put("soc_temperature_average_celsius", socTemperatureAverageCelsius);
  put("soc_temperature_maximum_celsius", socTemperatureMaximumCelsius);
  put("soc_temperature_session_peak_celsius", socTemperatureSessionPeakCelsius);
  put("share_luck_ratio", shareLuckRatio());
  // The device description is free-form JSON. The object test protects the value() calls below,
  // which throw when used on anything but an object.
  if (device && device->is_object()) {
    // A missing member and one that is not an integer both give an empty optional, so put writes
    // nothing for them.
    const auto integerMember = [this](const char* key) -> std::optional<std::int64_t> {
      const auto it = device->find(key);
      if (it == device->end() || !it->is_number_integer()) return std::nullopt;
      return it->get<std::int64_t>();
    };
    put("search_pipeline_max_threads", integerMember("searchPipelineMaxThreads"));
    put("build_pipeline_max_threads", integerMember("buildPipelineMaxThreads"));
    // value() falls back only when the key is missing; a member of another type throws. A missing
    // name yields an empty string here, whereas the generation below becomes "unknown".
    fields.emplace("gpu_architecture", device->value("architectureName", std::string()));
    const auto generation = device->value("generation", std::string("unknown"));
    // An empty generation text counts as unknown, the same as a missing one.
    fields.emplace("gpu_generation", generation.empty() ? "unknown" : generation);
    // A family of 9 is reported as apple9. Unlike the thread limits above, this key is written
    // even without a number, as "unknown".
    const auto family = integerMember("highestKnownAppleFamily");
    fields.emplace("gpu_family", family ? "apple" + numberText(*family) : "unknown");
  }
  if (autotuneMode) fields.emplace("autotune_mode", std::string(text(*autotuneMode)));
  if (tuning && tuning->is_object()) {
    // Pairs of event key and the name used in the tuning's configuration object. Values that are
    // missing or not integers are left out rather than written as 0.
    static constexpr std::pair<const char*, const char*> configurationKeys[] = {
        {"threadgroup_size", "searchThreadgroupSize"},
        {"dataset_threadgroup_size", "datasetThreadgroupSize"},
        {"batch_nonces", "batchNonces"},
        {"prebuild_batch_nonces", "prebuildBatchNonces"},
        {"build_chunk_elements", "synchronousBuildChunkElements"},
        {"prefetch_chunk_elements", "prefetchBuildChunkElements"},
        {"search_pipeline_depth", "searchPipelineDepth"},
        {"build_pipeline_depth", "buildPipelineDepth"},
    };
    // A tuning without a configuration gives an empty object, so the loop finds nothing and needs
    // no special case. The result is a copy, which keeps the iterators below valid.
    const json configuration = tuning->value("configuration", json::object());
    for (const auto& [key, name] : configurationKeys) {
      const auto it = configuration.find(name);
      if (it != configuration.end() && it->is_number_integer()) {
        fields.emplace(key, numberText(it->get<std::int64_t>()));
      }
    }
    // The most telling provenance present, explicit first.
    static constexpr const char* ranking[] = {"explicit", "cache", "tuned", "fallback"};
    // Maps setting names to the source of their value, as the per-name fields written further down
    // show.
    const json provenance = tuning->value("provenance", json::object());
    // One setting is enough to decide the summary: with one source "tuned" and another "cache",
    // the result is "cache", which stands earlier in the ranking. With no provenance, or no ranked
    // text in it, the starting "fallback" stays.
    std::string summary = "fallback";
    for (const char* candidate : ranking) {
      const bool found = std::any_of(provenance.begin(), provenance.end(), [&](const json& v) {
        // The type test comes first because get would throw on an entry that is not a string.
        return v.is_string() && v.get<std::string>() == candidate;
      });
      if (found) {
        summary = candidate;
        break;
      }
    }
    fields.emplace("tuning_provenance", summary);
    if (const auto key = tuning->find("cacheKey"); key != tuning->end() && key->is_string()) {
      fields.emplace("autotune_cache_key", key->get<std::string>());
    }
    // Beside the summary, the individual sources are kept. The prefix holds these
    // document-supplied names apart from the fixed keys: batchNonces becomes
    // tuning_source_batchNonces.
    for (const auto& [name, value] : provenance.items()) {
      if (value.is_string()) fields.emplace("tuning_source_" + name, value.get<std::string>());
    }
  }
  return fields;
}

// The JSON library finds to_json and from_json by argument-dependent lookup, so they stand in the
// types' namespace and not in the unnamed one. Starting from an empty object makes a job without
// data come out as {} and not null, which from_json would refuse.
void to_json(json& out, const JobStatistics& job) {
  out = json::object();
  writeOptional(out, "id", job.id);
  writeOptional(out, "height", job.height);
  // Written by hand because a time point needs isoDate. The text has whole seconds, so a time read
  // back may be up to a second earlier than the original.
  if (job.receivedAt) out["receivedAt"] = isoDate(*job.receivedAt);
  writeOptional(out, "difficulty", job.difficulty);
  writeOptional(out, "targetHex", job.targetHex);
  writeOptional(out, "poolTargetHex", job.poolTargetHex);
}

// All members are optional, so {} is a valid job and clears whatever the target held.
void from_json(const json& in, JobStatistics& job) {
  require(in.is_object(), "job", in);
  readOptional(in, "id", job.id, readString);
  readOptional(in, "height", job.height, readInteger);
  readOptional(in, "receivedAt", job.receivedAt, readDate);
  readOptional(in, "difficulty", job.difficulty, readDouble);
  readOptional(in, "targetHex", job.targetHex, readString);
  readOptional(in, "poolTargetHex", job.poolTargetHex, readString);
}

// The braces make an object only because all elements are pairs that start with a string; one
// element of another form would turn the whole value into an array.
void to_json(json& out, const ShareStatistics& shares) {
  out = json{{"expected", shares.expected},     {"found", shares.found},
             {"submitted", shares.submitted},   {"accepted", shares.accepted},
             {"rejected", shares.rejected},     {"stale", shares.stale},
             {"unanswered", shares.unanswered}, {"pending", shares.pending}};
}

// The first six counts are required. The last two keep the target's present value when absent,
// unlike readOptional, which clears; get<ShareStatistics>() starts from a new object, so there
// they keep their defaults.
void from_json(const json& in, ShareStatistics& shares) {
  shares.expected = readDouble(member(in, "expected"), "expected");
  shares.found = readInteger(member(in, "found"), "found");
  shares.submitted = readInteger(member(in, "submitted"), "submitted");
  shares.accepted = readInteger(member(in, "accepted"), "accepted");
  shares.rejected = readInteger(member(in, "rejected"), "rejected");
  shares.stale = readInteger(member(in, "stale"), "stale");
  // Absent from documents written before they existed.
  if (in.contains("unanswered")) shares.unanswered = readInteger(in["unanswered"], "unanswered");
  // The contains test has to come first: the library does not define operator[] on a const
  // document for a key that is not there.
  if (in.contains("pending")) shares.pending = readInteger(in["pending"], "pending");
}

// The nested shares go through the to_json for ShareStatistics above, so both share blocks of a
// snapshot have the same keys.
void to_json(json& out, const DonationStatistics& donation) {
  out = json{{"percent", donation.percent},
             {"scheduledRecipient", text(donation.scheduledRecipient)},
             {"activeRecipient", text(donation.activeRecipient)},
             {"windowSeconds", donation.windowSeconds},
             {"searchSeconds", donation.searchSeconds},
             {"nonces", donation.nonces},
             {"shares", donation.shares},
             {"switches", donation.switches},
             {"failures", donation.failures}};
}

// All keys are required. The percentage is read as an integer, so 1.5 is refused, while the nonce
// count may use the full unsigned range.
void from_json(const json& in, DonationStatistics& donation) {
  donation.percent = readInteger(member(in, "percent"), "percent");
  donation.scheduledRecipient =
      readEnum<MiningRecipient>(member(in, "scheduledRecipient"), "scheduledRecipient");
  donation.activeRecipient =
      readEnum<MiningRecipient>(member(in, "activeRecipient"), "activeRecipient");
  donation.windowSeconds = readDouble(member(in, "windowSeconds"), "windowSeconds");
  donation.searchSeconds = readDouble(member(in, "searchSeconds"), "searchSeconds");
  donation.nonces = readUnsigned(member(in, "nonces"), "nonces");
  donation.shares = member(in, "shares").get<ShareStatistics>();
  donation.switches = readInteger(member(in, "switches"), "switches");
  donation.failures = readInteger(member(in, "failures"), "failures");
}

namespace {

// A named function, not a to_json overload, because the keys come from the table. Counts stay
// integers in the document and durations stay doubles, which is what readWork expects back.
json workJSON(const DatasetWorkMetrics& metrics) {
  json out = json::object();
  for (const auto& field : workMetricFields()) {
    const std::string name(field.name);
    if (field.count) {
      out[name] = metrics.*field.count;
    } else if (field.unsignedCount) {
      out[name] = metrics.*field.unsignedCount;
    } else {
      out[name] = metrics.*field.seconds;
    }
  }
  return out;
}

// Requires a key for each table row. It fills a fresh object and returns it, so a failure halfway
// leaves the caller's metrics untouched.
DatasetWorkMetrics readWork(const json& in) {
  DatasetWorkMetrics metrics;
  for (const auto& field : workMetricFields()) {
    const std::string name(field.name);
    const json& value = member(in, name.c_str());
    if (field.count) {
      metrics.*field.count = readInteger(value, name.c_str());
    } else if (field.unsignedCount) {
      metrics.*field.unsignedCount = readUnsigned(value, name.c_str());
    } else {
      metrics.*field.seconds = readDouble(value, name.c_str());
    }
  }
  return metrics;
}

}  // namespace

// Writes the required keys in one object, then adds the optional ones that are set. The key names
// are the document format and must match those in from_json. The values computed by
// elapsedSeconds, searchDutyCycle and shareLuckRatio are not stored; a reader can derive them from
// the fields that are. searchNonGPUBusySeconds is not stored either, so a snapshot read back does
// not carry it.
void to_json(json& out, const MinerSnapshot& s) {
  out = json{
      {"schemaVersion", s.schemaVersion},
      {"sessionID", s.sessionID},
      {"startedAt", isoDate(s.startedAt)},
      {"sampledAt", isoDate(s.sampledAt)},
      {"mode", text(s.mode)},
      {"state", text(s.state)},
      {"profile", s.profile},
      {"poolConnected", s.poolConnected},
      {"poolPosition", s.poolPosition},
      {"poolCount", s.poolCount},
      {"poolSwitches", s.poolSwitches},
      {"blocksFound", s.blocksFound},
      {"kernelProgramsCompiled", s.kernelProgramsCompiled},
      {"kernelProgramsFromCache", s.kernelProgramsFromCache},
      {"paused", s.paused},
      {"job", s.job},
      {"nonces", s.nonces},
      {"hashrate", s.hashrate},
      {"averageHashrate", s.averageHashrate},
      {"effectiveHashrate", s.effectiveHashrate},
      {"datasetBytes", s.datasetBytes},
      {"datasetBuildSeconds", s.datasetBuildSeconds},
      {"datasetBuildGPUSeconds", s.datasetBuildGPUSeconds},
      {"datasetActivationSeconds", s.datasetActivationSeconds},
      {"datasetActivations", s.datasetActivations},
      {"datasetBuiltActivations", s.datasetBuiltActivations},
      {"datasetPrefetchedActivations", s.datasetPrefetchedActivations},
      {"datasetCachedActivations", s.datasetCachedActivations},
      {"datasetActivationSecondsTotal", s.datasetActivationSecondsTotal},
      {"datasetPrefetchWaits", s.datasetPrefetchWaits},
      {"datasetPrefetchWaitSecondsTotal", s.datasetPrefetchWaitSecondsTotal},
      {"datasetWork", workJSON(s.datasetWork)},
      {"prefetchProgress", s.prefetchProgress},
      {"gpuSeconds", s.gpuSeconds},
      {"searchSeconds", s.searchSeconds},
      {"reconnects", s.reconnects},
      {"protocolErrors", s.protocolErrors},
      {"rejectedCandidates", s.rejectedCandidates},
      {"droppedCandidates", s.droppedCandidates},
      {"eventLogDropped", s.eventLogDropped},
      {"thermalState", s.thermalState},
      {"socTemperatureSensorCount", s.socTemperatureSensorCount},
      {"temperatureSource", s.temperatureSource},
      {"shares", s.shares},
      {"donation", s.donation},
  };
  writeOptional(out, "device", s.device);
  // Enums go out as text, because readEnum accepts nothing but strings.
  if (s.autotuneMode) out["autotuneMode"] = text(*s.autotuneMode);
  writeOptional(out, "tuning", s.tuning);
  writeOptional(out, "poolHost", s.poolHost);
  if (s.datasetSource) out["datasetSource"] = text(*s.datasetSource);
  writeOptional(out, "prefetchHeight", s.prefetchHeight);
  writeOptional(out, "prefetchBuildSeconds", s.prefetchBuildSeconds);
  writeOptional(out, "prefetchError", s.prefetchError);
  writeOptional(out, "socTemperatureAverageCelsius", s.socTemperatureAverageCelsius);
  writeOptional(out, "socTemperatureMaximumCelsius", s.socTemperatureMaximumCelsius);
  writeOptional(out, "socTemperatureSessionPeakCelsius", s.socTemperatureSessionPeakCelsius);
  writeOptional(out, "lastError", s.lastError);
  writeOptional(out, "nodeWarning", s.nodeWarning);
  writeOptional(out, "activity", s.activity);
  // As in eventFields, the known labels decide the keys, with 0 for a reason not met yet; map
  // entries under other names do not reach the document.
  json byReason = json::object();
  for (const auto label : rejectionReasonLabels()) {
    const auto found = s.sharesRejectedByReason.find(std::string(label));
    byReason[std::string(label)] = found == s.sharesRejectedByReason.end() ? 0 : found->second;
  }
  out["sharesRejectedByReason"] = std::move(byReason);
  writeOptional(out, "lastRejectReason", s.lastRejectReason);
  // Left out when empty, so a missing key and an empty list mean the same; from_json clears the
  // list to match.
  if (!s.devices.empty()) out["devices"] = s.devices;
}

// Fills the snapshot field by field, so an exception halfway leaves it partly overwritten; a
// caller that passes an object of its own must then discard it. The schema version is stored as
// read and does not select a different way of decoding.
void from_json(const json& in, MinerSnapshot& s) {
  // The explicit return type keeps this a reference into the document; a deduced one would copy
  // the value on each call.
  const auto get = [&in](const char* key) -> const json& { return member(in, key); };
  s.schemaVersion = readInteger(get("schemaVersion"), "schemaVersion");
  s.sessionID = readString(get("sessionID"), "sessionID");
  // The format is checked on reading, so a snapshot that decodes has a session ID of 36 characters
  // in UUID shape.
  require(isUUIDText(s.sessionID), "sessionID", in);
  s.startedAt = readDate(get("startedAt"), "startedAt");
  s.sampledAt = readDate(get("sampledAt"), "sampledAt");
  s.mode = readEnum<MinerMode>(get("mode"), "mode");
  s.state = readEnum<MinerState>(get("state"), "state");
  // Kept as raw JSON: that it is an object is all that is checked here, so code that uses the
  // members has to test their types, as eventFields does for its integers.
  readOptional(in, "device", s.device, [](const json& v, const char* key) {
    require(v.is_object(), key, v);
    return v;
  });
  s.profile = readString(get("profile"), "profile");
  readOptional(in, "autotuneMode", s.autotuneMode, readEnum<AutotuneMode>);
  readOptional(in, "tuning", s.tuning, [](const json& v, const char* key) {
    require(v.is_object(), key, v);
    return v;
  });
  readOptional(in, "poolHost", s.poolHost, readString);
  // Numbers and strings such as 1 or "true" are refused. get<bool> would throw by itself, but this
  // check puts the key into the message.
  require(get("poolConnected").is_boolean(), "poolConnected", in);
  s.poolConnected = get("poolConnected").get<bool>();
  // Absent from documents written before pool lists existed.
  for (const auto& [key, field] :
       {std::pair{"poolPosition", &MinerSnapshot::poolPosition},
        std::pair{"poolCount", &MinerSnapshot::poolCount},
        std::pair{"poolSwitches", &MinerSnapshot::poolSwitches},
        std::pair{"blocksFound", &MinerSnapshot::blocksFound},
        std::pair{"kernelProgramsCompiled", &MinerSnapshot::kernelProgramsCompiled},
        std::pair{"kernelProgramsFromCache", &MinerSnapshot::kernelProgramsFromCache}}) {
    // An absent key leaves the field as it was, which for a newly made snapshot is its default.
    // The loop works through member pointers, so another integer of this kind needs one more pair
    // in the list.
    if (in.contains(key)) s.*field = readInteger(get(key), key);
  }
  if (in.contains("paused")) {
    require(get("paused").is_boolean(), "paused", in);
    s.paused = get("paused").get<bool>();
  }
  // The key itself is required although everything inside it may be missing. The whole job is
  // replaced, so nothing of an earlier one remains.
  s.job = get("job").get<JobStatistics>();
  s.nonces = readUnsigned(get("nonces"), "nonces");
  s.hashrate = readDouble(get("hashrate"), "hashrate");
  s.averageHashrate = readDouble(get("averageHashrate"), "averageHashrate");
  s.effectiveHashrate = readDouble(get("effectiveHashrate"), "effectiveHashrate");
  s.datasetBytes = readUnsigned(get("datasetBytes"), "datasetBytes");
  s.datasetBuildSeconds = readDouble(get("datasetBuildSeconds"), "datasetBuildSeconds");
  s.datasetBuildGPUSeconds = readDouble(get("datasetBuildGPUSeconds"), "datasetBuildGPUSeconds");
  s.datasetActivationSeconds =
      readDouble(get("datasetActivationSeconds"), "datasetActivationSeconds");
  // Absent until a source is set; a text that names no known source is an error and is not treated
  // as absent.
  readOptional(in, "datasetSource", s.datasetSource, readEnum<DatasetBuildSource>);
  s.datasetActivations = readInteger(get("datasetActivations"), "datasetActivations");
  s.datasetBuiltActivations =
      readInteger(get("datasetBuiltActivations"), "datasetBuiltActivations");
  s.datasetPrefetchedActivations =
      readInteger(get("datasetPrefetchedActivations"), "datasetPrefetchedActivations");
  s.datasetCachedActivations =
      readInteger(get("datasetCachedActivations"), "datasetCachedActivations");
  s.datasetActivationSecondsTotal =
      readDouble(get("datasetActivationSecondsTotal"), "datasetActivationSecondsTotal");
  s.datasetPrefetchWaits = readInteger(get("datasetPrefetchWaits"), "datasetPrefetchWaits");
  s.datasetPrefetchWaitSecondsTotal =
      readDouble(get("datasetPrefetchWaitSecondsTotal"), "datasetPrefetchWaitSecondsTotal");
  // The table names the keys, so a metric added there is read here without further change.
  s.datasetWork = readWork(get("datasetWork"));
  readOptional(in, "prefetchHeight", s.prefetchHeight, readInteger);
  s.prefetchProgress = readDouble(get("prefetchProgress"), "prefetchProgress");
  readOptional(in, "prefetchBuildSeconds", s.prefetchBuildSeconds, readDouble);
  readOptional(in, "prefetchError", s.prefetchError, readString);
  s.gpuSeconds = readDouble(get("gpuSeconds"), "gpuSeconds");
  s.searchSeconds = readDouble(get("searchSeconds"), "searchSeconds");
  s.reconnects = readInteger(get("reconnects"), "reconnects");
  s.protocolErrors = readInteger(get("protocolErrors"), "protocolErrors");
  // Absent from documents written before it existed.
  if (in.contains("rejectedCandidates")) {
    s.rejectedCandidates = readInteger(get("rejectedCandidates"), "rejectedCandidates");
  }
  if (in.contains("droppedCandidates")) {
    s.droppedCandidates = readInteger(get("droppedCandidates"), "droppedCandidates");
  }
  if (in.contains("eventLogDropped")) {
    s.eventLogDropped = readInteger(get("eventLogDropped"), "eventLogDropped");
  }
  s.thermalState = readString(get("thermalState"), "thermalState");
  readOptional(in, "socTemperatureAverageCelsius", s.socTemperatureAverageCelsius, readDouble);
  readOptional(in, "socTemperatureMaximumCelsius", s.socTemperatureMaximumCelsius, readDouble);
  readOptional(in, "socTemperatureSessionPeakCelsius", s.socTemperatureSessionPeakCelsius,
               readDouble);
  // Required even when the three temperatures above are absent.
  s.socTemperatureSensorCount =
      readInteger(get("socTemperatureSensorCount"), "socTemperatureSensorCount");
  s.temperatureSource = readString(get("temperatureSource"), "temperatureSource");
  s.shares = get("shares").get<ShareStatistics>();
  s.donation = get("donation").get<DonationStatistics>();
  readOptional(in, "lastError", s.lastError, readString);
  readOptional(in, "nodeWarning", s.nodeWarning, readString);
  readOptional(in, "activity", s.activity, readString);
  // Reads the known labels and passes over other keys without an error. A known label with a value
  // that is not an integer still fails the whole document. Labels absent from the document leave
  // the map's entries alone.
  if (in.contains("sharesRejectedByReason")) {
    const json& byReason = in["sharesRejectedByReason"];
    require(byReason.is_object(), "sharesRejectedByReason", in);
    for (const auto label : rejectionReasonLabels()) {
      if (byReason.contains(label)) {
        s.sharesRejectedByReason[std::string(label)] =
            readInteger(byReason[std::string(label)], "sharesRejectedByReason");
      }
    }
  }
  readOptional(in, "lastRejectReason", s.lastRejectReason, readString);
  s.devices.clear();
  // A mining rig's device figures; `benchmark --json` reports its devices in a shape of its
  // own under the same key, which is not part of the snapshot.
  if (in.contains("devices") && in.at("devices").is_array()) {
    const json& devices = in.at("devices");
    // Decides for the whole list: one entry without "state" or "shares" makes the reader skip all
    // of them, without an error. An empty array passes the test and gives an empty list.
    const bool figures = std::all_of(devices.begin(), devices.end(), [](const json& device) {
      return device.is_object() && device.contains("state") && device.contains("shares");
    });
    if (figures) s.devices = devices.get<std::vector<DeviceFigures>>();
  }
}

// The parentheses matter, as braces could be taken for a one-element array around the snapshot.
// The library's objects sort their keys, so the text is alphabetical and does not follow the order
// in to_json. Throws JSONEncodingError when a number is not finite.
std::string encodeSnapshot(const MinerSnapshot& snapshot) {
  return encodeJSON(json(snapshot), 2);
}

}  // namespace vantorick
