/*
 * Holds back a device's next batch while its rig asks for it, then delays it by the system's heat,
 * and sets its size. The rig's hold comes first, so mining that ends during it skips the thermal
 * delay. An empty callback switches its part off, except for the wait, which falls back to
 * sleeping.
 */
#include "cli/mining/batch_pacing.hpp"

#include <algorithm>
#include <thread>

namespace vantorick {

BatchPacing::BatchPacing(StatisticsStore& stats, LoopReport& report, BatchPacingSettings settings)
    : stats_(stats), report_(report), settings_(std::move(settings)) {}

bool BatchPacing::beforeBatch(const std::function<bool()>& goOn) {
  if (!waitWhilePaused(goOn)) return false;
  thermalPause();
  return true;
}

std::int64_t BatchPacing::batchNonces(const MetalExecutionConfiguration& configuration,
                                      bool backgroundBuildRunning) {
  // The smaller value wins, so a prebuild size can only shrink the batch: 1000 with a prebuild
  // size of 4000 stays 1000, with 400 it becomes 400.
  return backgroundBuildRunning
             ? std::min(configuration.batchNonces, configuration.prebuildBatchNonces)
             : configuration.batchNonces;
}

void BatchPacing::heartbeat(bool searching) const {
  if (settings_.heartbeat) settings_.heartbeat(searching);
}

void BatchPacing::wait(std::chrono::milliseconds duration) const {
  if (settings_.wait) {
    settings_.wait(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

bool BatchPacing::waitWhilePaused(const std::function<bool()>& goOn) {
  if (!settings_.paused || !settings_.paused()) return true;
  heartbeat(false);
  report_.state(DeviceState::paused);
  while (settings_.paused()) {
    // Asked before each wait, so an end is noticed within about a second; the state then stays
    // paused.
    if (!goOn()) return false;
    wait(std::chrono::seconds(1));
  }
  report_.state(DeviceState::mining);
  heartbeat(true);
  return true;
}

void BatchPacing::thermalPause() {
  if (settings_.profile != PerformanceProfile::efficiency || !settings_.thermalState) return;
  const ThermalState state = settings_.thermalState();
  const bool hot = state == ThermalState::serious || state == ThermalState::critical;
  // The store is updated only on a change: going from serious to critical lengthens the wait but
  // publishes nothing.
  if (hot != thermalPaused_) {
    thermalPaused_ = hot;
    stats_.update([hot](MinerSnapshot& s) { s.paused = hot; });
  }
  if (state == ThermalState::serious) {
    wait(std::chrono::milliseconds(250));
  } else if (state == ThermalState::critical) {
    wait(std::chrono::seconds(2));
  }
}

}  // namespace vantorick
