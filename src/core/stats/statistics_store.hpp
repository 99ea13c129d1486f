#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pow/uint256.hpp"
#include "core/stats/hashrate_history.hpp"
#include "core/stats/miner_snapshot.hpp"
#include "core/stats/soc_temperature.hpp"

namespace vantorick {

// A dataset that was just made active, as the statistics record it.
struct DatasetActivation {
  std::int64_t height = 0;
  std::int64_t tableSize = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double gpuSeconds = 0;
  double activationSeconds = 0;
  double prefetchWaitSeconds = 0;
  DatasetBuildSource source = DatasetBuildSource::built;
};

// A device of the rig as the statistics name it.
struct DeviceIdentity {
  std::int64_t index = 0;  // its place in the `devices` listing
  std::string name;
  std::optional<std::string> pciBusID;
};

// Where the store takes the time, the temperature and the thermal state from. Empty members
// use the system: the wall clock and the sensors under "/".
struct StatisticsEnvironment {
  std::function<WallTime()> now;
  std::function<std::optional<SoCTemperatureSample>()> temperature;
  std::function<std::string()> thermalState;
};

// The one shared holder of a run's statistics. Every operation takes `mutex_` for its whole
// duration (the temperature sampling of refresh included) and never calls out while holding
// it, except to the environment's functions. Consumers get copies.
class StatisticsStore {
 public:
  StatisticsStore(MinerMode mode, std::string profile, std::optional<nlohmann::json> device,
                  std::optional<AutotuneMode> autotuneMode, std::optional<nlohmann::json> tuning,
                  StatisticsEnvironment environment = {});
  StatisticsStore(const StatisticsStore&) = delete;
  StatisticsStore& operator=(const StatisticsStore&) = delete;

  // The mutation runs under the lock: it must only change the snapshot it is given.
  void update(const std::function<void(MinerSnapshot&)>& mutation);
  void recordDatasetActivation(const DatasetActivation& build);
  // The GPU work counters of one solver; with several devices, the totals are their sums
  // (`device` names the solver's device, absent for the only one).
  void updateDatasetWork(const DatasetWorkMetrics& metrics,
                         std::optional<std::int64_t> device = std::nullopt);
  // A searched batch; with `device`, also that device's figures. With devices configured, the
  // rig's hash rates are the sums of the devices' own.
  void recordBatch(std::int64_t nonces, double gpuSeconds, double wallSeconds,
                   std::optional<double> hashrateWindowSeconds,
                   const std::optional<UInt256>& shareTarget, MiningRecipient recipient,
                   std::optional<std::int64_t> device = std::nullopt);

  // A rate measured over the batches searched so far, before a window of them is complete:
  // the hash rate reads what is being done from the first batches on, not 0. Counts nothing.
  void recordProvisionalHashrate(double hashrate,
                                 std::optional<std::int64_t> device = std::nullopt);

  // The devices of a rig, each with figures of its own (indices of the `devices` listing).
  // Every `device` argument below names one of them; another index is ignored.
  void configureDevices(const std::vector<DeviceIdentity>& devices);
  // Also the rig's state: the device's own with one device; with several, searching while
  // any device mines, else building while any builds.
  void setDeviceState(std::int64_t device, DeviceState state,
                      const std::optional<std::string>& error = std::nullopt);
  // Why the device is held (see DeviceFigures::pauseReason); none once nothing holds it.
  void setDevicePauseReason(std::int64_t device, const std::optional<std::string>& reason);
  void recordDeviceRestart(std::int64_t device);
  void recordDeviceSensors(std::int64_t device, std::optional<double> temperatureCelsius,
                           std::optional<double> fanPercent, std::optional<double> powerWatts);
  void recordVerifiedCandidate(std::int64_t device);
  void configureDonation(std::int64_t percent, MiningRecipient initialRecipient);
  void setDonationScheduledRecipient(MiningRecipient recipient);
  void setActiveMiningRecipient(MiningRecipient recipient, bool switched);
  void recordDonationFailure();
  void recordShareFound(MiningRecipient recipient);
  // `alsoFound` counts the share as found in the same step, so that a reading never sees a
  // share found and not yet submitted or stale. `device` found it.
  void recordShareSubmitted(MiningRecipient recipient, bool alsoFound = false,
                            std::optional<std::int64_t> device = std::nullopt);
  void recordShareStale(MiningRecipient recipient, bool alsoFound = false,
                        std::optional<std::int64_t> device = std::nullopt);
  // A submitted share's answer, or the end of its connection before one came.
  void recordShareResult(MiningRecipient recipient, bool accepted,
                         std::optional<std::int64_t> device = std::nullopt);
  void recordShareUnanswered(MiningRecipient recipient);
  // A submitted share its client dropped unsent once its work was replaced.
  void recordSubmittedShareStale(MiningRecipient recipient,
                                 std::optional<std::int64_t> device = std::nullopt);
  // A solution a node took in solo mining.
  void recordBlockFound();
  // A rejection's kind (one of rejectionReasonLabels) and the pool's text, for the user's pool.
  void recordRejectionReason(const std::string& label, const std::string& text);
  void recordRejectedCandidate(std::optional<std::int64_t> device = std::nullopt);
  void recordDroppedCandidates(std::int64_t count);
  void recordEventLogDropped();
  void finishDonationTiming();

  // Also keeps a hash-rate sample in the history when one is due.
  MinerSnapshot refresh();
  MinerSnapshot snapshot() const;
  // The recent hash rates, as sampled by refresh.
  HashrateHistory history() const;

  // Health as a watchdog sees it: a run is healthy while it searches (with a pool, when
  // mining), and stays so for `graceSeconds` after it stopped being so (a reconnect, a new
  // height's dataset). A failed run is never healthy.
  struct Health {
    bool ok = true;
    MinerState state = MinerState::starting;
    std::optional<std::string> reason;  // why not, when not ok
  };
  static constexpr double healthGraceSeconds = 60;
  Health health() const;
  std::string prometheus() const;

 private:
  WallTime now() const;
  void stamp(WallTime time);
  void applyTemperature(const std::optional<SoCTemperatureSample>& sample);
  void raisePeak();
  void closeDonationWindow(WallTime time);
  MinerSnapshot copyWithOpenWindow(WallTime time) const;
  void countShare(MiningRecipient recipient, std::int64_t ShareStatistics::*counter,
                  std::int64_t pendingChange = 0, bool alsoFound = false,
                  std::optional<std::int64_t> device = std::nullopt);
  DeviceFigures* deviceFigures(std::optional<std::int64_t> device);  // under mutex_
  void sumDevices();                                                 // under mutex_

  StatisticsEnvironment environment_;
  SoCTemperatureReader reader_;
  mutable std::mutex mutex_;  // guards value_, donationWindowStartedAt_, history_
  MinerSnapshot value_;
  HashrateHistory history_;
  WallTime lastHealthyAt_{};  // the session's start until it is first healthy
  std::optional<WallTime> donationWindowStartedAt_;
  std::map<std::int64_t, DatasetWorkMetrics> deviceWork_;  // with several solvers
};

// Share probability of a target: target / 2^256 from its eight limbs.
double targetProbability(const UInt256& target);

}  // namespace vantorick
