#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/mining/device_watch.hpp"
#include "cli/mining/mining_loop.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick {

// One device of a rig as the rig mines on it.
struct RigDevice {
  std::int64_t index = 0;  // its place in the `devices` listing
  std::string name;
  std::optional<std::string> pciBusID;
  std::optional<gpu::Device> device;  // the system default when absent
  MetalExecutionConfiguration configuration;
  // Its own temperature limit, over the rig's.
  std::optional<double> temperatureLimit;
};

// What a device miner asks of its rig.
struct DeviceMinerHooks {
  std::function<std::shared_ptr<MetalAutolykosSolver>(const RigDevice&)> createSolver;
  // A failure of the device's solver or loop: true to retry after the back-off, false when the
  // rig ends the run (no other device mines).
  std::function<bool(std::int64_t device, const std::string& error, std::exception_ptr fault)>
      failed;
  // The device is too small for the table: it mines no more.
  std::function<void(std::int64_t device, const std::string& error)> skipped;
  // Seconds to wait before the retry after the `failures`-th failure in a row.
  std::function<double(int failures)> backoffSeconds;
};

// The per-device side of a rig: the device's solver and mining loop, its share of the nonces,
// its restarts. The loop runs on a thread of its own; a restart (after a failure, or a hang
// the rig's watchdog saw) abandons it and runs a fresh loop with a fresh solver, on a new
// thread when the old one is stuck.
//
// Held by shared pointer: a loop left behind in a hung driver call keeps its miner alive.
class DeviceMiner : public std::enable_shared_from_this<DeviceMiner> {
 public:
  DeviceMiner(RigDevice device, int slot, int devices,
              std::shared_ptr<MiningCoordinator> coordinator,
              std::shared_ptr<StatisticsStore> stats, MiningLoopSettings loopSettings,
              DeviceMinerHooks hooks, MiningLoopTestHooks loopTestHooks = {});
  ~DeviceMiner();
  DeviceMiner(const DeviceMiner&) = delete;
  DeviceMiner& operator=(const DeviceMiner&) = delete;

  const RigDevice& device() const { return device_; }
  void start();
  // The watchdog's view: searching, and no batch for longer than `limit`.
  bool hung(std::chrono::steady_clock::duration limit) const;
  // Abandons the hung loop and starts a fresh one.
  void restart();
  // Why a device is held: the loop waits between batches while either holds. Each is lifted
  // on its own: a device that cools stays held by the operator, and the operator's resume
  // leaves a hot device waiting. Each returns whether the hold changed.
  enum class Hold { temperature, operatorCommand };
  bool setHeld(Hold hold, bool held);
  bool held(Hold hold) const;
  bool paused() const { return thermalHold_ || operatorHold_; }
  // Mining now, or about to (building, searching, waiting for work): not failed, not skipped.
  bool active() const { return active_; }
  // Ends the back-off and waits for the loops that can still end; a loop abandoned by the
  // watchdog gets `abandonedGraceSeconds` to wind down, then is left behind (stuck in the
  // device).
  void finish(double abandonedGraceSeconds = 30);

 private:
  void runGeneration(std::uint64_t generation);
  bool current(std::uint64_t generation) const { return watch_.current(generation); }
  bool waitBackoff(std::uint64_t generation, double seconds);

  const RigDevice device_;
  const int slot_;
  const int devices_;
  const std::shared_ptr<MiningCoordinator> coordinator_;
  const std::shared_ptr<StatisticsStore> stats_;
  const MiningLoopSettings loopSettings_;
  const DeviceMinerHooks hooks_;
  const MiningLoopTestHooks loopTestHooks_;

  DeviceWatch watch_;
  std::mutex holdLock_;  // one change of the holds and its reason in the figures at a time
  std::atomic<bool> thermalHold_ = false;
  std::atomic<bool> operatorHold_ = false;
  std::atomic<bool> active_ = true;
  std::atomic<bool> finishing_ = false;

  std::mutex threadsLock_;
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    std::uint64_t generation = 0;
  };
  std::vector<Run> runs_;  // guarded by threadsLock_
};

}  // namespace vantorick
