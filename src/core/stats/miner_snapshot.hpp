#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/enum_text.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/gpu/work_metrics.hpp"
#include "core/stats/device_figures.hpp"
#include "core/stats/json_text.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

enum class MinerMode { idle, benchmark, replay, mining };
// exhausted: the job's nonce space is used up and no new job has come yet.
enum class MinerState {
  starting,
  buildingDataset,
  searching,
  reconnecting,
  stopped,
  failed,
  exhausted
};
enum class MiningRecipient { user, donation };

template <>
struct EnumCases<MinerMode> {
  static constexpr std::array<std::pair<MinerMode, std::string_view>, 4> all{{
      {MinerMode::idle, "idle"},
      {MinerMode::benchmark, "benchmark"},
      {MinerMode::replay, "replay"},
      {MinerMode::mining, "mining"},
  }};
};

template <>
struct EnumCases<MinerState> {
  static constexpr std::array<std::pair<MinerState, std::string_view>, 7> all{{
      {MinerState::starting, "starting"},
      {MinerState::buildingDataset, "building_dataset"},
      {MinerState::searching, "searching"},
      {MinerState::reconnecting, "reconnecting"},
      {MinerState::stopped, "stopped"},
      {MinerState::failed, "failed"},
      {MinerState::exhausted, "exhausted"},
  }};
};

template <>
struct EnumCases<MiningRecipient> {
  static constexpr std::array<std::pair<MiningRecipient, std::string_view>, 2> all{{
      {MiningRecipient::user, "user"},
      {MiningRecipient::donation, "donation"},
  }};
};

struct JobStatistics {
  std::optional<std::string> id;
  std::optional<std::int64_t> height;
  std::optional<WallTime> receivedAt;
  std::optional<double> difficulty;
  std::optional<std::string> targetHex;           // the share target: the pool's target times D
  std::optional<std::string> poolTargetHex = {};  // the target the pool's notify carried
  friend bool operator==(const JobStatistics&, const JobStatistics&) = default;
};

struct ShareStatistics {
  double expected = 0;
  std::int64_t found = 0;
  std::int64_t submitted = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t stale = 0;
  // Sent, and the connection ended before the answer came.
  std::int64_t unanswered = 0;
  // Sent and still waiting; found = accepted + rejected + stale + unanswered + pending.
  std::int64_t pending = 0;
  friend bool operator==(const ShareStatistics&, const ShareStatistics&) = default;
};

struct DonationStatistics {
  std::int64_t percent = 0;
  MiningRecipient scheduledRecipient = MiningRecipient::user;
  MiningRecipient activeRecipient = MiningRecipient::user;
  double windowSeconds = 0;
  double searchSeconds = 0;
  std::uint64_t nonces = 0;
  ShareStatistics shares;
  std::int64_t switches = 0;
  std::int64_t failures = 0;
  friend bool operator==(const DonationStatistics&, const DonationStatistics&) = default;
};

// Every statistic of one run. The device and the resolved tuning belong to the GPU and tuning
// layers: the statistics carry them as their JSON documents (`device`, `tuning`).
struct MinerSnapshot {
  std::int64_t schemaVersion = 1;
  std::string sessionID;
  WallTime startedAt;
  WallTime sampledAt;
  MinerMode mode = MinerMode::idle;
  MinerState state = MinerState::starting;
  std::optional<nlohmann::json> device;
  std::string profile;
  std::optional<AutotuneMode> autotuneMode;
  std::optional<nlohmann::json> tuning;
  std::optional<std::string> poolHost;
  bool poolConnected = false;
  // The active pool's place in the user's pool list (from 1), the list's length, and how
  // often the miner moved between its pools.
  std::int64_t poolPosition = 1;
  std::int64_t poolCount = 1;
  std::int64_t poolSwitches = 0;
  // Solo mining: solutions the node took (blocks found), and what is wrong with the node for
  // mining (not synced, not mining) while it lasts.
  std::int64_t blocksFound = 0;
  std::optional<std::string> nodeWarning;
  // From launch to the first hash: what the miner is doing ("compiling kernels (device 0)",
  // "building dataset 45 %", "waiting for a job"); gone once a batch has been searched.
  std::optional<std::string> activity;
  // Kernel programs of this run compiled from source, and made from the program cache.
  std::int64_t kernelProgramsCompiled = 0;
  std::int64_t kernelProgramsFromCache = 0;
  // Not part of the document: when the next connection attempt starts, while one waits.
  std::optional<std::chrono::steady_clock::time_point> reconnectAt;
  // The search waits for the device to cool down.
  bool paused = false;
  JobStatistics job;
  std::uint64_t nonces = 0;
  double hashrate = 0;
  double averageHashrate = 0;
  double effectiveHashrate = 0;
  std::uint64_t datasetBytes = 0;
  double datasetBuildSeconds = 0;
  double datasetBuildGPUSeconds = 0;
  double datasetActivationSeconds = 0;
  std::optional<DatasetBuildSource> datasetSource;
  std::int64_t datasetActivations = 0;
  std::int64_t datasetBuiltActivations = 0;
  std::int64_t datasetPrefetchedActivations = 0;
  std::int64_t datasetCachedActivations = 0;
  double datasetActivationSecondsTotal = 0;
  std::int64_t datasetPrefetchWaits = 0;
  double datasetPrefetchWaitSecondsTotal = 0;
  DatasetWorkMetrics datasetWork;
  std::optional<std::int64_t> prefetchHeight;
  double prefetchProgress = 0;
  std::optional<double> prefetchBuildSeconds;
  std::optional<std::string> prefetchError;
  double gpuSeconds = 0;
  double searchSeconds = 0;
  std::int64_t reconnects = 0;
  std::int64_t protocolErrors = 0;
  // GPU candidates the CPU check did not confirm: a faulty kernel or table size.
  std::int64_t rejectedCandidates = 0;
  // GPU candidates beyond a search's result buffer: found, but never verified or submitted.
  std::int64_t droppedCandidates = 0;
  // Events the event log could not write.
  std::int64_t eventLogDropped = 0;
  std::string thermalState = "unknown";
  std::optional<double> socTemperatureAverageCelsius;
  std::optional<double> socTemperatureMaximumCelsius;
  std::optional<double> socTemperatureSessionPeakCelsius;
  std::int64_t socTemperatureSensorCount = 0;
  std::string temperatureSource = "unavailable";
  ShareStatistics shares;
  DonationStatistics donation;
  std::optional<std::string> lastError;
  // Pool rejections by kind (rejectionReasonLabels), and the pool's latest reason text.
  std::map<std::string, std::int64_t> sharesRejectedByReason;
  std::optional<std::string> lastRejectReason;
  // Each mining device's own figures, in the order the rig lists them; the figures above are
  // the rig's totals.
  std::vector<DeviceFigures> devices;
  // Not part of the document: busy search wall time outside GPU execution, summed from the
  // growth of the two busy unions so that it never decreases (their difference can).
  double searchNonGPUBusySeconds = 0;

  // searchSeconds over the elapsed session time, within 0 ... 1.
  double searchDutyCycle() const;
  // Accepted over expected shares, when any are expected.
  std::optional<double> shareLuckRatio() const;
  double elapsedSeconds() const;

  // The flat text map of the events.
  std::map<std::string, std::string> eventFields() const;

  // Replaces every non-finite double by 0, or by absence where the field is optional.
  void makeFinite();

  friend bool operator==(const MinerSnapshot&, const MinerSnapshot&) = default;
};

void to_json(nlohmann::json& json, const JobStatistics& job);
void from_json(const nlohmann::json& json, JobStatistics& job);
void to_json(nlohmann::json& json, const ShareStatistics& shares);
void from_json(const nlohmann::json& json, ShareStatistics& shares);
void to_json(nlohmann::json& json, const DonationStatistics& donation);
void from_json(const nlohmann::json& json, DonationStatistics& donation);
void to_json(nlohmann::json& json, const MinerSnapshot& snapshot);
void from_json(const nlohmann::json& json, MinerSnapshot& snapshot);

// The snapshot as served and printed: pretty, sorted keys; JSONEncodingError if it cannot be.
std::string encodeSnapshot(const MinerSnapshot& snapshot);

// The members of the GPU work counters, in the order the events and metrics list them.
struct WorkMetricField {
  std::string_view name;      // the JSON key
  std::string_view eventKey;  // the metric name without its "vantorick_" prefix
  bool integral;
  std::int64_t DatasetWorkMetrics::*count;
  std::uint64_t DatasetWorkMetrics::*unsignedCount;
  double DatasetWorkMetrics::*seconds;
};
const std::array<WorkMetricField, 24>& workMetricFields();

}  // namespace vantorick
