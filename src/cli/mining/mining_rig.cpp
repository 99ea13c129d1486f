/*
 * Runs one DeviceMiner per device against a shared coordinator and supervises them from the thread
 * that calls run(). After starting the miners, run() stays in monitor(), which reads sensors and
 * looks for hung devices until the coordinator stops, then finishes the miners and rethrows the
 * first fatal error. Miners report back through the hooks set in the constructor. Those calls may
 * come from other threads, so lock_ guards the fatal error, the restart history and the operator's
 * lines. endRun() throws nothing itself: it keeps the error and stops the coordinator, which lets
 * monitor() return.
 */
#include "cli/mining/mining_rig.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/common/backoff.hpp"
#include "core/common/error.hpp"
#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

// 5 s after the first failure in a row, doubling up to 5 minutes.
double defaultBackoff(int failures) {
  // The count starts at one, hence the subtraction: failure 1 waits 5 s, failure 3 waits 20 s, and
  // failure 7 would wait 320 s but is held to 300.
  return exponentialBackoff(5, failures - 1, 300);
}

}  // namespace

MiningRig::MiningRig(std::vector<RigDevice> devices, std::shared_ptr<MiningCoordinator> coordinator,
                     std::shared_ptr<StatisticsStore> stats, MiningRigSettings settings)
    : coordinator_(std::move(coordinator)),
      stats_(std::move(stats)),
      settings_(std::move(settings)) {
  // Gathered first, because the loop at the end moves each device into its miner.
  std::vector<DeviceIdentity> identities;
  for (const auto& device : devices) {
    identities.push_back({device.index, device.name, device.pciBusID});
  }
  stats_->configureDevices(identities);

  MiningLoopSettings loop = settings_.loop;
  // Every loop reports from its own thread: one lock keeps the status line and the build
  // progress (a printer with state of its own) whole, and the console shows the rig once a
  // second.
  struct Throttle {
    std::mutex lock;
    std::chrono::steady_clock::time_point last{};
  };
  // Shared ownership, because the wrapped callbacks are copied into every miner's settings and all
  // copies must use the same lock and time.
  const auto throttle = std::make_shared<Throttle>();
  if (devices.size() > 1 && loop.printStatus) {
    // The capture copies the original printer before the assignment replaces it, so the wrapper
    // calls that printer and not itself.
    loop.printStatus = [throttle, print = loop.printStatus](const MinerSnapshot& snapshot,
                                                            const std::string& suffix) {
      std::lock_guard guard(throttle->lock);
      const auto now = std::chrono::steady_clock::now();
      // A loop waits a second between its own status lines, so 900 ms leaves it some slack. If one
      // device prints at 0 s, another's line at 0.4 s is dropped and the first prints again at 1.0
      // s.
      if (now - throttle->last < std::chrono::milliseconds(900)) return;
      throttle->last = now;
      print(snapshot, suffix);
    };
  }
  if (devices.size() > 1 && loop.buildProgress) {
    loop.buildProgress = [throttle, show = loop.buildProgress](const DatasetBuildProgress& p) {
      // Progress is only serialised, never dropped.
      std::lock_guard guard(throttle->lock);
      show(p);
    };
  }
  DeviceMinerHooks hooks;
  hooks.createSolver = settings_.createSolver;
  // The hooks capture this rig, so it has to outlive the miners' use of them; the destructor sees
  // to that.
  hooks.failed = [this](std::int64_t device, const std::string& error, std::exception_ptr fault) {
    return deviceFailed(device, error, fault);
  };
  hooks.skipped = [this](std::int64_t device, const std::string& error) {
    deviceSkipped(device, error);
  };
  hooks.backoffSeconds = settings_.backoffSeconds ? settings_.backoffSeconds
                                                  : std::function<double(int)>(defaultBackoff);
  const int count = static_cast<int>(devices.size());
  for (int slot = 0; slot < count; ++slot) {
    // The slot is the place in the list, not the device's own index: devices 2 and 5 become slots
    // 0 and 1 of 2.
    miners_.push_back(std::make_shared<DeviceMiner>(std::move(devices[slot]), slot, count,
                                                    coordinator_, stats_, loop, hooks,
                                                    settings_.loopTestHooks));
  }
}

// Finishes the miners while the members their hooks use still exist, even if run() ended early
// with an exception.
MiningRig::~MiningRig() {
  for (auto& miner : miners_) miner->finish();
}

std::string MiningRig::deviceText(std::int64_t device) const {
  for (const auto& miner : miners_) {
    if (miner->device().index == device) {
      return "device " + std::to_string(device) + " (" + miner->device().name + ")";
    }
  }
  // An index with no miner still gets a usable text, without a name.
  return "device " + std::to_string(device);
}

// Callers hold lock_, which keeps lines from different threads apart. Each line passes through the
// coordinator's redact() first.
void MiningRig::say(const std::string& line) {
  if (settings_.output) settings_.output->line(coordinator_->redact(line));
}

bool MiningRig::anyActive(std::optional<std::int64_t> except) const {
  return std::any_of(miners_.begin(), miners_.end(), [except](const auto& miner) {
    // With no exception given, the comparison with an empty optional is true for every index, so
    // all miners are considered.
    return miner->active() && miner->device().index != except;
  });
}

// Call with lock_ held. The first fault is kept: a later one still asks for the stop but does not
// replace the error that run() rethrows.
void MiningRig::endRun(std::exception_ptr fault) {
  if (!fatal_) fatal_ = fault;
  coordinator_->stop();
}

// The result tells the miner what to do next: true to try the device again, false when the run is
// ending.
bool MiningRig::deviceFailed(std::int64_t device, const std::string& error,
                             std::exception_ptr fault) {
  coordinator_->writeEvent("device_failed", {{"device", numberText(device)}, {"message", error}});
  std::lock_guard guard(lock_);
  // The failing device is left out of the question, as it may still count as active while it
  // reports its own failure.
  if (!anyActive(device)) {
    // Nothing else mines: the run ends with this device's error, as a single device's does.
    if (miners_.size() > 1) say("error: " + deviceText(device) + " failed: " + error);
    endRun(fault);
    return false;
  }
  say("error: " + deviceText(device) + " failed: " + error +
      "; the other devices go on, and it is retried");
  return true;
}

// Unlike a failure, a skip offers no retry. If no other miner is active, nothing is left to mine
// and the run ends with an environment error.
void MiningRig::deviceSkipped(std::int64_t device, const std::string& error) {
  coordinator_->writeEvent("device_skipped", {{"device", numberText(device)}, {"message", error}});
  std::lock_guard guard(lock_);
  say(deviceText(device) + " is skipped, too small for the table: " + error);
  if (!anyActive(device)) {
    endRun(std::make_exception_ptr(
        EnvironmentError("no selected device can mine: " + deviceText(device) + ": " + error)));
  }
}

void MiningRig::sense(DeviceMiner& miner) {
  using Hold = DeviceMiner::Hold;
  const RigDevice& device = miner.device();
  const GpuSensors sensors = settings_.readSensors(device);
  // Recorded before any limit is looked at, so the statistics have readings for devices without
  // one too.
  stats_->recordDeviceSensors(device.index, sensors.temperatureCelsius, sensors.fanPercent,
                              sensors.powerWatts);
  // A device's own limit takes precedence over the rig's.
  const auto deviceLimit =
      device.temperatureLimit ? device.temperatureLimit : settings_.temperatureLimit;
  // A missing reading changes nothing, so a device already held for heat stays held until a real
  // reading shows that it has cooled.
  if (!deviceLimit || !sensors.temperatureCelsius) return;
  const double limit = *deviceLimit;
  const double reading = *sensors.temperatureCelsius;
  std::map<std::string, std::string> fields{{"device", numberText(device.index)},
                                            {"temperature_celsius", numberText(reading)},
                                            {"limit_celsius", numberText(limit)},
                                            {"reason", std::string(kPauseReasonTemperature)}};
  // Pausing and resuming use different thresholds, so a reading hovering at the limit does not
  // toggle the device. Supposing a limit of 80 and a hysteresis of 5, a reading of 80 pauses it,
  // 76 leaves it as it is and 75 releases it.
  if (!miner.held(Hold::temperature) && reading >= limit) {
    miner.setHeld(Hold::temperature, true);
    coordinator_->writeEvent("device_paused", std::move(fields));
    std::lock_guard guard(lock_);
    say("warning: " + deviceText(device.index) + " is at " + numberText(reading) + " C (limit " +
        numberText(limit) + " C): paused until " + numberText(limit - kTemperatureHysteresis) +
        " C");
  } else if (miner.held(Hold::temperature) && reading <= limit - kTemperatureHysteresis) {
    miner.setHeld(Hold::temperature, false);
    // Asked after the heat hold is released, so it shows whether another hold still keeps the
    // device from mining.
    const bool mining = !miner.paused();
    fields["mining"] = mining ? "true" : "false";
    coordinator_->writeEvent("device_resumed", std::move(fields));
    std::lock_guard guard(lock_);
    say(deviceText(device.index) + " cooled to " + numberText(reading) +
        " C: " + (mining ? "mining again" : "still paused by the operator"));
  }
}

std::vector<std::int64_t> MiningRig::deviceIndices() const {
  std::vector<std::int64_t> indices;
  for (const auto& miner : miners_) indices.push_back(miner->device().index);
  return indices;
}

// Sets or releases the operator's hold on one device, or on all when none is named. An index that
// no miner has returns with known false and changes nothing.
OperatorHoldChange MiningRig::holdByOperator(std::optional<std::int64_t> device, bool held) {
  using Hold = DeviceMiner::Hold;
  OperatorHoldChange change;
  change.known = !device || std::any_of(miners_.begin(), miners_.end(), [device](const auto& m) {
    return m->device().index == *device;
  });
  if (!change.known) return change;
  for (const auto& miner : miners_) {
    const std::int64_t index = miner->device().index;
    if (device && index != *device) continue;
    // A device already in the requested state is left out of the result and writes no event.
    if (!miner->setHeld(Hold::operatorCommand, held)) continue;
    change.changed.push_back(index);
    std::map<std::string, std::string> fields{{"device", numberText(index)},
                                              {"reason", std::string(kPauseReasonOperator)}};
    if (!held) {
      const bool mining = !miner->paused();
      fields["mining"] = mining ? "true" : "false";
      // Releasing this hold need not restart the device. If the operator resumes devices 0 and 1
      // while 1 is too hot, both are listed as changed and 1 also as still held.
      if (!mining) change.stillHeld.push_back(index);
    }
    coordinator_->writeEvent(held ? "device_paused" : "device_resumed", std::move(fields));
  }
  return change;
}

void MiningRig::watch(DeviceMiner& miner) {
  // Zero or a negative setting turns the watchdog off; written this way, the test also covers NaN.
  if (!(settings_.watchdogSeconds > 0)) return;
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(settings_.watchdogSeconds));
  if (!miner.hung(limit)) return;
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(settings_.watchdogWindowSeconds));
  const std::int64_t device = miner.device().index;
  // The history belongs to the whole rig, so restarts of different devices add up. Times are
  // appended in order, which is why expiring old ones from the front is enough.
  std::lock_guard guard(lock_);
  while (!restarts_.empty() && now - restarts_.front() > window) restarts_.pop_front();
  coordinator_->writeEvent("device_hung", {{"device", numberText(device)},
                                           {"seconds", numberText(settings_.watchdogSeconds)},
                                           {"restarts_in_window", numberText(restarts_.size())}});
  // The present hang is not in the count yet: once the limit's number of restarts lies inside the
  // window, the next hang of any device ends the run instead of restarting it.
  if (static_cast<int>(restarts_.size()) >= kWatchdogRestartLimit) {
    const std::string text = deviceText(device) + " hung again after " +
                             std::to_string(kWatchdogRestartLimit) +
                             " watchdog restarts within an hour: exiting for a restart of the "
                             "whole miner";
    say("error: " + text);
    endRun(std::make_exception_ptr(ExitStatusError(text, kWatchdogExitStatus)));
    return;
  }
  restarts_.push_back(now);
  say("warning: " + deviceText(device) + " finished no search batch in " +
      numberText(settings_.watchdogSeconds) + " s: restarting it");
  // Runs with lock_ held, which deviceFailed() and deviceSkipped() also take, so restart() must
  // not wait for a thread that is inside either of them.
  miner.restart();
}

void MiningRig::monitor() {
  // The floor keeps a zero or negative setting from making the loop spin. The nap below is the
  // shorter of this interval and 50 ms: an interval of 5 s still checks for a stop about every 50
  // ms.
  const auto interval = std::chrono::duration<double>(std::max(settings_.monitorSeconds, 0.01));
  auto next = std::chrono::steady_clock::now();
  while (!coordinator_->isStopped()) {
    if (std::chrono::steady_clock::now() >= next) {
      for (auto& miner : miners_) {
        if (settings_.readSensors) sense(*miner);
        watch(*miner);
      }
      // Counted from the end of the pass, so slow sensor reads delay the next pass instead of
      // making passes bunch up.
      next = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    }
    // Short naps: a stop ends the run at once.
    std::this_thread::sleep_for(
        std::min<std::chrono::duration<double>>(interval, std::chrono::duration<double>(0.05)));
  }
}

void MiningRig::run() {
  for (auto& miner : miners_) miner->start();
  monitor();
  // Done before taking lock_, because a miner that is finishing may still call a hook that needs
  // it. Afterwards the fatal error is read; a plain stop leaves none and run() returns normally.
  for (auto& miner : miners_) miner->finish();
  std::lock_guard guard(lock_);
  if (fatal_) std::rethrow_exception(fatal_);
}

}  // namespace vantorick
