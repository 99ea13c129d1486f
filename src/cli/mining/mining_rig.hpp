#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "cli/mining/device_miner.hpp"
#include "core/telemetry/gpu_sensors.hpp"

namespace vantorick {

// `mine` ends with this status when its watchdog gave up on hung devices.
inline constexpr int kWatchdogExitStatus = 3;
// Restarts of hung devices within the window, after which the next hang ends the run.
inline constexpr int kWatchdogRestartLimit = 3;
// Degrees under the limit at which a paused device resumes.
inline constexpr double kTemperatureHysteresis = 5;

struct MiningRigSettings {
  // Shared by every device's loop; the rig sets the per-device members.
  MiningLoopSettings loop;
  MiningLoopTestHooks loopTestHooks;  // every device's loop
  std::function<std::shared_ptr<MetalAutolykosSolver>(const RigDevice&)> createSolver;
  // A device searching with no batch done for this long is hung; 0 turns the watchdog off.
  double watchdogSeconds = 60;
  double watchdogWindowSeconds = 3600;
  // Pauses a device at or above this temperature, resumes it 5 degrees below; a device's own
  // limit wins.
  std::optional<double> temperatureLimit;
  // The device's sensors; none read when empty.
  std::function<GpuSensors(const RigDevice&)> readSensors;
  // How often the watchdog and the sensors look.
  double monitorSeconds = 1;
  // The wait before a failed device's retry, after its n-th failure in a row; 5 s doubling up
  // to 5 minutes when empty.
  std::function<double(int failures)> backoffSeconds;
  std::shared_ptr<OperatorOutput> output;  // lines for the operator; none when empty
};

// What the operator's pause or resume did to the rig's devices.
struct OperatorHoldChange {
  bool known = true;                    // false: no device of the rig has that index
  std::vector<std::int64_t> changed;    // devices whose operator hold changed
  std::vector<std::int64_t> stillHeld;  // let go, and still waiting at the temperature limit
};

// Owns the devices of a rig, hands each one the coordinator's work through its own loop, and
// watches them: sensors, the temperature limit, hangs and failures. One device failing or too
// small leaves the others mining; the run fails only when no device can mine.
class MiningRig {
 public:
  MiningRig(std::vector<RigDevice> devices, std::shared_ptr<MiningCoordinator> coordinator,
            std::shared_ptr<StatisticsStore> stats, MiningRigSettings settings);
  ~MiningRig();
  MiningRig(const MiningRig&) = delete;
  MiningRig& operator=(const MiningRig&) = delete;

  // Mines until the coordinator stops. Throws the error that left no device mining, or an
  // ExitStatusError (kWatchdogExitStatus) when the watchdog gave up.
  void run();

  // The devices' indices (their places in the `devices` listing), in the rig's order.
  std::vector<std::int64_t> deviceIndices() const;
  // Holds `device` (every device when empty) between batches as the operator asked, or lets it
  // go; a hold at the temperature limit stands on its own. Any thread.
  OperatorHoldChange holdByOperator(std::optional<std::int64_t> device, bool held);

 private:
  void monitor();
  void watch(DeviceMiner& miner);
  void sense(DeviceMiner& miner);
  bool deviceFailed(std::int64_t device, const std::string& error, std::exception_ptr fault);
  void deviceSkipped(std::int64_t device, const std::string& error);
  void endRun(std::exception_ptr fault);
  bool anyActive(std::optional<std::int64_t> except) const;
  std::string deviceText(std::int64_t device) const;
  void say(const std::string& line);

  const std::shared_ptr<MiningCoordinator> coordinator_;
  const std::shared_ptr<StatisticsStore> stats_;
  const MiningRigSettings settings_;
  std::vector<std::shared_ptr<DeviceMiner>> miners_;
  std::mutex lock_;  // the fields below, and the log
  std::exception_ptr fatal_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
};

}  // namespace vantorick
