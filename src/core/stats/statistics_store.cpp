/*
 * Keeps one snapshot of a mining run and changes it under a single mutex, so that rig totals,
 * donation totals and device figures move in one step. Recording calls add to counters, recompute
 * the rates that depend on them and in many cases end in stamp, which also feeds the health check.
 * The helpers that touch the snapshot do not lock, because the mutex is not recursive and their
 * callers already hold it. Devices have to be configured before their figures are recorded: a
 * device index without an entry leaves device figures unchanged. Readers get copies, with a still
 * open donation window added in.
 */
#include "core/stats/statistics_store.hpp"

#include <algorithm>
#include <cmath>

#include "core/common/number_text.hpp"
#include "core/stats/prometheus.hpp"

namespace vantorick {

// Limbs are read most significant first: the first weighs 2^-32, the second 2^-64 and so on. A
// first limb of 0x80000000 with zeros after it gives 2^31 * 2^-32 = 0.5, and a zero target gives
// 0. The result is a double, so low limbs may vanish in rounding beside a large first one.
double targetProbability(const UInt256& target) {
  double p = 0;
  double scale = 1;
  for (const std::uint32_t limb : target.limbs()) {
    scale = std::ldexp(scale, -32);
    p += static_cast<double>(limb) * scale;
  }
  return p;
}

// No lock is taken here, since no other thread can hold the object before construction ends.
// environment_ is initialized first because now() and the two sensor reads below go through it.
StatisticsStore::StatisticsStore(MinerMode mode, std::string profile,
                                 std::optional<nlohmann::json> device,
                                 std::optional<AutotuneMode> autotuneMode,
                                 std::optional<nlohmann::json> tuning,
                                 StatisticsEnvironment environment)
    : environment_(std::move(environment)) {
  // One reading serves all three times, so the run starts with zero elapsed time and the health
  // grace period counts from the start until the first healthy stamp.
  const WallTime time = now();
  value_.sessionID = newUUID();
  value_.startedAt = time;
  value_.sampledAt = time;
  lastHealthyAt_ = time;
  value_.mode = mode;
  value_.profile = std::move(profile);
  value_.device = std::move(device);
  value_.autotuneMode = autotuneMode;
  value_.tuning = std::move(tuning);
  value_.thermalState =
      environment_.thermalState ? environment_.thermalState() : reader_.thermalState();
  applyTemperature(environment_.temperature ? environment_.temperature() : reader_.sample());
}

// An empty std::function tests false, so a caller may replace the clock alone and leave the
// sensors to the system.
WallTime StatisticsStore::now() const {
  return environment_.now ? environment_.now() : WallClock::now();
}

// Call this after the state and the pool flag have their new values, because it judges health from
// them. A pool connection counts only in mining mode; in other modes searching alone moves
// lastHealthyAt_ forward.
void StatisticsStore::stamp(WallTime time) {
  value_.sampledAt = time;
  const bool pooled = value_.mode != MinerMode::mining || value_.poolConnected;
  if (value_.state == MinerState::searching && pooled) lastHealthyAt_ = time;
}

// Failure is tested first and gets no grace period. Otherwise the present state decides, and only
// an unhealthy one is measured against the last healthy stamp.
StatisticsStore::Health StatisticsStore::health() const {
  std::lock_guard lock(mutex_);
  Health health;
  health.state = value_.state;
  if (value_.state == MinerState::failed) {
    health.ok = false;
    health.reason = "the run failed";
    return health;
  }
  const bool pooled = value_.mode != MinerMode::mining || value_.poolConnected;
  if (value_.state == MinerState::searching && pooled) return health;
  // Exactly 60 s still passes. At 75.4 s without a pool the reason reads "no pool for 75 s", as
  // the cast drops the fraction.
  const double seconds = secondsBetween(lastHealthyAt_, now());
  if (seconds <= healthGraceSeconds) return health;
  health.ok = false;
  health.reason = std::string(pooled ? "not hashing" : "no pool") + " for " +
                  std::to_string(static_cast<long long>(seconds)) + " s";
  return health;
}

// The peak only rises: readings of 70, 82 and 75 leave it at 82. A missing reading leaves the old
// peak in place, so it outlasts a sensor that stops answering.
void StatisticsStore::raisePeak() {
  if (!value_.socTemperatureMaximumCelsius) return;
  const double reading = *value_.socTemperatureMaximumCelsius;
  value_.socTemperatureSessionPeakCelsius =
      value_.socTemperatureSessionPeakCelsius
          ? std::max(*value_.socTemperatureSessionPeakCelsius, reading)
          : reading;
}

// A sample counts only if both its average and its maximum are finite. Otherwise the current
// readings are cleared together, so that no stale temperature stands beside the "unavailable"
// source; the session peak is kept.
void StatisticsStore::applyTemperature(const std::optional<SoCTemperatureSample>& sample) {
  if (sample && std::isfinite(sample->averageCelsius) && std::isfinite(sample->maximumCelsius)) {
    value_.socTemperatureAverageCelsius = sample->averageCelsius;
    value_.socTemperatureMaximumCelsius = sample->maximumCelsius;
    value_.socTemperatureSensorCount = sample->sensorCount;
    value_.temperatureSource = "iohid_soc_die";
    raisePeak();
  } else {
    value_.socTemperatureAverageCelsius.reset();
    value_.socTemperatureMaximumCelsius.reset();
    value_.socTemperatureSensorCount = 0;
    value_.temperatureSource = "unavailable";
  }
}

// The mutation may write any field, so the derived rules are applied again after it: finite
// values, no hash rate outside searching, rig rates from the devices and the temperature peak.
void StatisticsStore::update(const std::function<void(MinerSnapshot&)>& mutation) {
  std::lock_guard lock(mutex_);
  mutation(value_);
  value_.makeFinite();
  if (value_.state != MinerState::searching) value_.hashrate = 0;
  // With devices configured this overwrites whatever rig rates the mutation set.
  sumDevices();
  raisePeak();
  stamp(now());
  value_.thermalState =
      environment_.thermalState ? environment_.thermalState() : reader_.thermalState();
}

// The plain fields describe the latest activation, while the counters and totals add up over the
// run. One activation raises the overall count and the one counter of its source.
void StatisticsStore::recordDatasetActivation(const DatasetActivation& build) {
  std::lock_guard lock(mutex_);
  value_.datasetBytes = build.bytes;
  // Screened before use, because a NaN added to a running total would stay in it for good.
  value_.datasetBuildSeconds = finiteOr(build.seconds);
  value_.datasetBuildGPUSeconds = finiteOr(build.gpuSeconds);
  value_.datasetActivationSeconds = finiteOr(build.activationSeconds);
  value_.datasetSource = build.source;
  value_.datasetActivations += 1;
  value_.datasetActivationSecondsTotal += value_.datasetActivationSeconds;
  switch (build.source) {
    case DatasetBuildSource::built:
      value_.datasetBuiltActivations += 1;
      break;
    case DatasetBuildSource::prefetched:
      value_.datasetPrefetchedActivations += 1;
      // Only a prefetch that had to be waited for counts as a wait. The same test keeps a NaN or
      // negative time out of the total, so the raw value can be added below.
      if (finiteOr(build.prefetchWaitSeconds) > 0) {
        value_.datasetPrefetchWaits += 1;
        value_.datasetPrefetchWaitSecondsTotal += build.prefetchWaitSeconds;
      }
      break;
    case DatasetBuildSource::cached:
      value_.datasetCachedActivations += 1;
      break;
  }
  stamp(now());
}

// The metrics are running counters, not increments: a new reading replaces the device's previous
// one, and the totals are rebuilt from the latest reading of each device.
void StatisticsStore::updateDatasetWork(const DatasetWorkMetrics& metrics,
                                        std::optional<std::int64_t> device) {
  std::lock_guard lock(mutex_);
  DatasetWorkMetrics total = metrics;
  if (device) {
    deviceWork_[*device] = metrics;
    // Starts from zero because the loop also visits the device just stored; keeping the copy of
    // its metrics would count it twice.
    total = {};
    for (const auto& [index, work] : deviceWork_) {
      // Each table entry holds member pointers of up to three types, and a null one is skipped. A
      // counter absent from that table would not reach the summed totals.
      for (const auto& field : workMetricFields()) {
        if (field.count) total.*field.count += work.*field.count;
        if (field.unsignedCount) total.*field.unsignedCount += work.*field.unsignedCount;
        if (field.seconds) total.*field.seconds += work.*field.seconds;
      }
    }
  }
  // Taken before the totals are replaced, since the growth below is the difference between the
  // two.
  const DatasetWorkMetrics previous = value_.datasetWork;
  value_.datasetWork = total;
  value_.makeFinite();
  const auto& work = value_.datasetWork;
  const double wallGrowth =
      work.searchCommandWallBusySeconds - previous.searchCommandWallBusySeconds;
  const double gpuGrowth = work.searchCommandGPUBusySeconds - previous.searchCommandGPUBusySeconds;
  // Wall time growing by 2.0 s and GPU time by 1.5 s adds 0.5 s. Counters that fall back, as after
  // a solver restart, give negative growth, which is clamped so that this total cannot shrink.
  value_.searchNonGPUBusySeconds += finiteOr(std::max(wallGrowth - std::max(gpuGrowth, 0.0), 0.0));
  stamp(now());
}

// The pointer leads into value_.devices, so it is good only while the mutex is held and the list
// is not rebuilt. No index and an unknown index both give null.
DeviceFigures* StatisticsStore::deviceFigures(std::optional<std::int64_t> device) {
  if (!device) return nullptr;
  for (auto& figures : value_.devices) {
    if (figures.index == *device) return &figures;
  }
  return nullptr;
}

// Without devices the rig rates set by the caller stand. With them the sums take over, so callers
// run this after changing a device's rate or the rig's state.
void StatisticsStore::sumDevices() {
  if (value_.devices.empty()) return;
  double rate = 0;
  double average = 0;
  for (const auto& figures : value_.devices) {
    rate += figures.hashrate;
    average += figures.averageHashrate;
  }
  value_.hashrate = value_.state == MinerState::searching ? rate : 0;
  value_.averageHashrate = average;
}

// Adds a batch to the rig, to the donation figures if it was mined for the donation, and to the
// device if one is named. The rates are then worked out from the new totals.
void StatisticsStore::recordBatch(std::int64_t nonces, double gpuSeconds, double wallSeconds,
                                  std::optional<double> hashrateWindowSeconds,
                                  const std::optional<UInt256>& shareTarget,
                                  MiningRecipient recipient, std::optional<std::int64_t> device) {
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // number.
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(nonces, 0));
  gpuSeconds = finiteOr(gpuSeconds);
  wallSeconds = finiteOr(wallSeconds);
  std::lock_guard lock(mutex_);
  value_.activity.reset();  // the first hash: the state says the rest
  value_.nonces += count;
  value_.gpuSeconds += gpuSeconds;
  value_.searchSeconds += wallSeconds;
  const bool donation = recipient == MiningRecipient::donation;
  if (donation) {
    value_.donation.nonces += count;
    value_.donation.searchSeconds += wallSeconds;
  }
  if (shareTarget) {
    // The mean number of shares such a batch yields: a target probability of 2^-32 over 2^32
    // nonces adds 1.0.
    const double expected = targetProbability(*shareTarget) * static_cast<double>(count);
    value_.shares.expected += expected;
    if (donation) value_.donation.shares.expected += expected;
  }
  // Without a window of its own the batch's wall time is used: 3,000,000 nonces in 1.5 s read as 2
  // MH/s. A window of 0 gives a rate of 0 instead of a division by zero.
  const double window = finiteOr(hashrateWindowSeconds.value_or(wallSeconds));
  value_.hashrate =
      value_.state == MinerState::searching && window > 0 ? static_cast<double>(count) / window : 0;
  value_.averageHashrate =
      value_.searchSeconds > 0 ? static_cast<double>(value_.nonces) / value_.searchSeconds : 0;
  if (auto* figures = deviceFigures(device)) {
    figures->nonces += count;
    figures->gpuSeconds += gpuSeconds;
    figures->searchSeconds += wallSeconds;
    figures->hashrate = figures->state == DeviceState::mining && window > 0
                            ? static_cast<double>(count) / window
                            : 0;
    figures->averageHashrate = figures->searchSeconds > 0
                                   ? static_cast<double>(figures->nonces) / figures->searchSeconds
                                   : 0;
  }
  // Replaces the single-batch rate set above, which covers one device only, by the sum over the
  // devices.
  sumDevices();
  const WallTime time = now();
  const double elapsed = secondsBetween(value_.startedAt, time);
  // Divides by the time since the start, idle time included. 6,000 million nonces with 100 s of
  // searching in a 120 s run average 60 MH/s but are effective at 50 MH/s.
  value_.effectiveHashrate = elapsed > 0 ? static_cast<double>(value_.nonces) / elapsed : 0;
  value_.makeFinite();
  stamp(time);
  value_.thermalState =
      environment_.thermalState ? environment_.thermalState() : reader_.thermalState();
}

// Only the current rate changes; nonces and search time stay, so the average is unaffected and the
// next recorded batch simply replaces this rate. A named device that is not configured changes no
// rate.
void StatisticsStore::recordProvisionalHashrate(double hashrate,
                                                std::optional<std::int64_t> device) {
  hashrate = std::max(finiteOr(hashrate), 0.0);
  std::lock_guard lock(mutex_);
  if (auto* figures = deviceFigures(device)) {
    if (figures->state == DeviceState::mining) figures->hashrate = hashrate;
    sumDevices();
  } else if (!device && value_.state == MinerState::searching) {
    value_.hashrate = hashrate;
  }
  value_.makeFinite();
  stamp(now());
}

// Banks the open window's length and marks it closed, so a second call adds nothing. A wall clock
// set back between the two times counts as 0 s, not as negative time.
void StatisticsStore::closeDonationWindow(WallTime time) {
  if (!donationWindowStartedAt_) return;
  value_.donation.windowSeconds +=
      finiteOr(std::max(secondsBetween(*donationWindowStartedAt_, time), 0.0));
  donationWindowStartedAt_.reset();
}

// Starts the donation figures afresh. A window still open is dropped without being banked, because
// its time belongs to the figures just discarded.
void StatisticsStore::configureDonation(std::int64_t percent, MiningRecipient initialRecipient) {
  std::lock_guard lock(mutex_);
  value_.donation = DonationStatistics{};
  value_.donation.percent = percent;
  value_.donation.scheduledRecipient = initialRecipient;
  value_.donation.activeRecipient = initialRecipient;
  const WallTime time = now();
  donationWindowStartedAt_.reset();
  if (percent > 0 && initialRecipient == MiningRecipient::donation) {
    donationWindowStartedAt_ = time;
  }
  stamp(time);
}

// The old window closes and the new one opens at the same instant, so naming the donation twice in
// a row splits the window but loses no time.
void StatisticsStore::setDonationScheduledRecipient(MiningRecipient recipient) {
  std::lock_guard lock(mutex_);
  const WallTime time = now();
  closeDonationWindow(time);
  value_.donation.scheduledRecipient = recipient;
  if (value_.donation.percent > 0 && recipient == MiningRecipient::donation) {
    donationWindowStartedAt_ = time;
  }
  stamp(time);
}

// Window timing follows the scheduled recipient, so this call neither opens nor closes a window.
void StatisticsStore::setActiveMiningRecipient(MiningRecipient recipient, bool switched) {
  std::lock_guard lock(mutex_);
  value_.donation.activeRecipient = recipient;
  if (switched) value_.donation.switches += 1;
  stamp(now());
}

void StatisticsStore::recordDonationFailure() {
  std::lock_guard lock(mutex_);
  value_.donation.failures += 1;
  stamp(now());
}

// Does the counting for the share calls below: the chosen counter, the pending number and, if
// asked, the found count, in one locked step. The rig's totals always count, so donation shares
// are contained in them.
void StatisticsStore::countShare(MiningRecipient recipient, std::int64_t ShareStatistics::*counter,
                                 std::int64_t pendingChange, bool alsoFound,
                                 std::optional<std::int64_t> device) {
  std::lock_guard lock(mutex_);
  for (auto* shares : {&value_.shares, &value_.donation.shares}) {
    // The rig's entry comes first in the list, so leaving here skips just the donation entry.
    if (shares == &value_.donation.shares && recipient != MiningRecipient::donation) break;
    shares->*counter += 1;
    if (alsoFound) shares->found += 1;
    // Held at 0, so that an answer with no matching submission cannot make the pending number
    // negative.
    shares->pending = std::max<std::int64_t>(0, shares->pending + pendingChange);
  }
  // In the same step as the totals: a reading never sees a device's share missing from them.
  if (auto* figures = deviceFigures(device)) {
    if (alsoFound) figures->shares.found += 1;
    // Of the counters passed in, a device keeps only these three; submitted and unanswered shares
    // show in the totals alone.
    if (counter == &ShareStatistics::accepted) figures->shares.accepted += 1;
    if (counter == &ShareStatistics::rejected) figures->shares.rejected += 1;
    if (counter == &ShareStatistics::stale) figures->shares.stale += 1;
  }
  stamp(now());
}

void StatisticsStore::recordShareFound(MiningRecipient recipient) {
  countShare(recipient, &ShareStatistics::found);
}
void StatisticsStore::recordShareSubmitted(MiningRecipient recipient, bool alsoFound,
                                           std::optional<std::int64_t> device) {
  countShare(recipient, &ShareStatistics::submitted, +1, alsoFound, device);
}
void StatisticsStore::recordShareStale(MiningRecipient recipient, bool alsoFound,
                                       std::optional<std::int64_t> device) {
  countShare(recipient, &ShareStatistics::stale, 0, alsoFound, device);
}
// Takes back the pending share that recordShareSubmitted added, whichever way the answer went.
void StatisticsStore::recordShareResult(MiningRecipient recipient, bool accepted,
                                        std::optional<std::int64_t> device) {
  countShare(recipient, accepted ? &ShareStatistics::accepted : &ShareStatistics::rejected, -1,
             false, device);
}
// Unlike recordShareStale this lowers the pending number, because the share was already counted as
// submitted.
void StatisticsStore::recordSubmittedShareStale(MiningRecipient recipient,
                                                std::optional<std::int64_t> device) {
  countShare(recipient, &ShareStatistics::stale, -1, false, device);
}
void StatisticsStore::recordBlockFound() {
  std::lock_guard lock(mutex_);
  value_.blocksFound += 1;
  stamp(now());
}
void StatisticsStore::recordShareUnanswered(MiningRecipient recipient) {
  countShare(recipient, &ShareStatistics::unanswered, -1);
}
// Only the reason is kept here; the rejected count itself comes from recordShareResult. A label
// seen for the first time starts at 0 in the map.
void StatisticsStore::recordRejectionReason(const std::string& label, const std::string& text) {
  std::lock_guard lock(mutex_);
  value_.sharesRejectedByReason[label] += 1;
  value_.lastRejectReason = text;
  stamp(now());
}

void StatisticsStore::recordRejectedCandidate(std::optional<std::int64_t> device) {
  std::lock_guard lock(mutex_);
  value_.rejectedCandidates += 1;
  if (auto* figures = deviceFigures(device)) figures->rejectedCandidates += 1;
  stamp(now());
}

void StatisticsStore::recordVerifiedCandidate(std::int64_t device) {
  std::lock_guard lock(mutex_);
  if (auto* figures = deviceFigures(device)) figures->verifiedCandidates += 1;
}

// Replaces the whole list, so figures gathered under an earlier configuration are lost, even for
// an index that appears again.
void StatisticsStore::configureDevices(const std::vector<DeviceIdentity>& devices) {
  std::lock_guard lock(mutex_);
  value_.devices.clear();
  for (const auto& device : devices) {
    DeviceFigures figures;
    figures.index = device.index;
    figures.name = device.name;
    figures.pciBusID = device.pciBusID;
    value_.devices.push_back(std::move(figures));
  }
}

namespace {

// Paused maps to searching; the separate paused flag tells the two apart.
MinerState minerState(DeviceState state) {
  switch (state) {
    case DeviceState::building:
      return MinerState::buildingDataset;
    case DeviceState::mining:
    case DeviceState::paused:
      return MinerState::searching;
    case DeviceState::failed:
    case DeviceState::skipped:
      return MinerState::failed;
    case DeviceState::stopped:
      return MinerState::stopped;
    case DeviceState::starting:
      break;
  }
  return MinerState::starting;
}

}  // namespace

// Sets the device's state first, since the scans below read the list and must already see the new
// value.
void StatisticsStore::setDeviceState(std::int64_t device, DeviceState state,
                                     const std::optional<std::string>& error) {
  std::lock_guard lock(mutex_);
  auto* figures = deviceFigures(device);
  if (!figures) return;
  figures->state = state;
  if (state != DeviceState::mining) figures->hashrate = 0;
  if (error) {
    // An error is kept through later states until the device mines again, so the reason for a
    // failure stays readable.
    figures->lastError = error;
  } else if (state == DeviceState::mining) {
    figures->lastError.reset();
  }
  const auto any = [this](DeviceState wanted) {
    return std::any_of(value_.devices.begin(), value_.devices.end(),
                       [wanted](const DeviceFigures& d) { return d.state == wanted; });
  };
  if (state == DeviceState::starting) {
    // The pool side's state (connecting, reconnecting) stands until the device works.
  } else if (value_.devices.size() == 1) {
    value_.state = minerState(state);
  } else if (any(DeviceState::mining) || any(DeviceState::paused)) {
    value_.state = MinerState::searching;
  } else if (any(DeviceState::building)) {
    value_.state = MinerState::buildingDataset;
  } else {
    // No device mines, pauses or builds here, so the latest report decides.
    value_.state = minerState(state);
  }
  // One mining device is enough to clear the flag: with one paused and one mining the rig counts
  // as mining.
  value_.paused = any(DeviceState::paused) && !any(DeviceState::mining);
  if (value_.state != MinerState::searching) value_.hashrate = 0;
  sumDevices();
  stamp(now());
}

void StatisticsStore::recordDeviceRestart(std::int64_t device) {
  std::lock_guard lock(mutex_);
  if (auto* figures = deviceFigures(device)) figures->restarts += 1;
}

void StatisticsStore::setDevicePauseReason(std::int64_t device,
                                           const std::optional<std::string>& reason) {
  std::lock_guard lock(mutex_);
  if (auto* figures = deviceFigures(device)) figures->pauseReason = reason;
}

// Absent readings overwrite earlier ones, so a sensor that falls silent shows as missing instead
// of at its last value.
void StatisticsStore::recordDeviceSensors(std::int64_t device,
                                          std::optional<double> temperatureCelsius,
                                          std::optional<double> fanPercent,
                                          std::optional<double> powerWatts) {
  std::lock_guard lock(mutex_);
  if (auto* figures = deviceFigures(device)) {
    figures->temperatureCelsius = temperatureCelsius;
    figures->fanPercent = fanPercent;
    figures->powerWatts = powerWatts;
    value_.makeFinite();
  }
}

void StatisticsStore::recordEventLogDropped() {
  std::lock_guard lock(mutex_);
  value_.eventLogDropped += 1;
}

void StatisticsStore::recordDroppedCandidates(std::int64_t count) {
  if (count <= 0) return;
  std::lock_guard lock(mutex_);
  value_.droppedCandidates += count;
  stamp(now());
}

// Banks the window left open at the end of a run, which readers saw until now only as an addition
// to their copies.
void StatisticsStore::finishDonationTiming() {
  std::lock_guard lock(mutex_);
  const WallTime time = now();
  closeDonationWindow(time);
  stamp(time);
}

// Adds the open window's time to the copy alone. Adding it to value_ would count the same seconds
// again at each reading and once more on closing.
MinerSnapshot StatisticsStore::copyWithOpenWindow(WallTime time) const {
  MinerSnapshot copy = value_;
  if (donationWindowStartedAt_) {
    copy.donation.windowSeconds +=
        finiteOr(std::max(secondsBetween(*donationWindowStartedAt_, time), 0.0));
  }
  return copy;
}

// Brings up to date what changes without any event: the effective rate, which falls while nothing
// is searched, the sensors and the history.
MinerSnapshot StatisticsStore::refresh() {
  std::lock_guard lock(mutex_);
  const WallTime time = now();
  const double elapsed = secondsBetween(value_.startedAt, time);
  value_.effectiveHashrate =
      finiteOr(elapsed > 0 ? static_cast<double>(value_.nonces) / elapsed : 0);
  applyTemperature(environment_.temperature ? environment_.temperature() : reader_.sample());
  stamp(time);
  value_.thermalState =
      environment_.thermalState ? environment_.thermalState() : reader_.thermalState();
  MinerSnapshot copy = copyWithOpenWindow(time);
  // Read from the document rather than the fields, so that every rate the status lists (the
  // devices' too) is sampled.
  if (history_.due(time)) history_.offer(hashrateSampleOf(time, nlohmann::json(copy)));
  return copy;
}

HashrateHistory StatisticsStore::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

MinerSnapshot StatisticsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return copyWithOpenWindow(now());
}

// health and snapshot each take the mutex themselves, so it must not be held here.
std::string StatisticsStore::prometheus() const {
  const bool healthy = health().ok;
  return prometheusText(snapshot(), healthy);
}

}  // namespace vantorick
