#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "cli/mining/loop_report.hpp"
#include "core/tuning/autotuning_policy.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

struct BatchPacingSettings {
  PerformanceProfile profile = PerformanceProfile::efficiency;
  std::function<ThermalState()> thermalState;  // never read when empty
  // True while the rig holds the device back (at its temperature limit).
  std::function<bool()> paused;
  // After each searched batch, and with false while the device waits: the watchdog's sign of
  // life.
  std::function<void(bool searching)> heartbeat;
  // Waits out a pause; sleeps when empty.
  std::function<void(std::chrono::milliseconds)> wait;
};

// When one device's next batch may go: not while its rig holds it back, and, in the
// efficiency profile, after a pause while the system runs hot; and how many nonces it gets.
// Used on the loop's thread.
class BatchPacing {
 public:
  BatchPacing(StatisticsStore& stats, LoopReport& report, BatchPacingSettings settings);

  // Before each batch. False when `goOn` turns false while the rig holds the device back.
  bool beforeBatch(const std::function<bool()>& goOn);
  // Fewer nonces while a background build shares the device.
  static std::int64_t batchNonces(const MetalExecutionConfiguration& configuration,
                                  bool backgroundBuildRunning);
  void heartbeat(bool searching) const;

 private:
  bool waitWhilePaused(const std::function<bool()>& goOn);
  void thermalPause();
  void wait(std::chrono::milliseconds duration) const;

  StatisticsStore& stats_;
  LoopReport& report_;
  const BatchPacingSettings settings_;
  bool thermalPaused_ = false;  // the last thermal reading asked for a pause
};

}  // namespace vantorick
