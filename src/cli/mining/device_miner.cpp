/*
 * Runs one device's mining loop on a thread of its own and starts it again, after a growing count
 * of failures, with a backoff. Each thread carries the generation it was started under; once that
 * is no longer current, it leaves without writing the device's state, which belongs to its
 * successor. Heartbeats carry the same number to watch_, which hung() asks. finish() collects the
 * threads, waiting only a limited time for abandoned ones.
 */
#include "cli/mining/device_miner.hpp"

#include "core/common/thread_name.hpp"
#include "core/gpu/solver_error.hpp"

namespace vantorick {

DeviceMiner::DeviceMiner(RigDevice device, int slot, int devices,
                         std::shared_ptr<MiningCoordinator> coordinator,
                         std::shared_ptr<StatisticsStore> stats, MiningLoopSettings loopSettings,
                         DeviceMinerHooks hooks, MiningLoopTestHooks loopTestHooks)
    : device_(std::move(device)),
      slot_(slot),
      devices_(devices),
      coordinator_(std::move(coordinator)),
      stats_(std::move(stats)),
      loopSettings_(std::move(loopSettings)),
      hooks_(std::move(hooks)),
      loopTestHooks_(std::move(loopTestHooks)) {}

// A std::thread destroyed while joinable ends the process, so each must be joined or detached
// first.
DeviceMiner::~DeviceMiner() {
  finish();
}

// The object must already be owned by a shared_ptr, or shared_from_this() throws. The generation
// is read before the thread exists, so a restart in between cannot pass the new number to the old
// thread.
void DeviceMiner::start() {
  std::lock_guard lock(threadsLock_);
  const std::uint64_t generation = watch_.generation();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runs_.push_back({std::thread([self = shared_from_this(), generation, ended] {
                     nameThisThread("device-" + std::to_string(self->device_.index));
                     self->runGeneration(generation);
                     *ended = true;
                   }),
                   ended, generation});
}

bool DeviceMiner::hung(std::chrono::steady_clock::duration limit) const {
  // A paused device searches nothing, so its silence is no sign of a hang.
  return !paused() && watch_.hung(limit);
}

bool DeviceMiner::setHeld(Hold hold, bool held) {
  // Covers the flag and the published reason together, so two threads changing different holds
  // cannot publish an outdated reason.
  std::lock_guard lock(holdLock_);
  auto& flag = hold == Hold::temperature ? thermalHold_ : operatorHold_;
  // Returns false when nothing changed, so a caller can tell a real change from a repeat.
  if (flag.exchange(held) == held) return false;
  std::optional<std::string> reason;
  // The operator's hold takes precedence: with both set the reason is the operator's, and
  // releasing that one shows the temperature again.
  if (operatorHold_) {
    reason = std::string(kPauseReasonOperator);
  } else if (thermalHold_) {
    reason = std::string(kPauseReasonTemperature);
  }
  stats_->setDevicePauseReason(device_.index, reason);
  return true;
}

bool DeviceMiner::held(Hold hold) const {
  return hold == Hold::temperature ? thermalHold_.load() : operatorHold_.load();
}

void DeviceMiner::restart() {
  // Must come before start(), which reads the generation for the new thread.
  watch_.restart();
  stats_->recordDeviceRestart(device_.index);
  if (!finishing_) start();
}

void DeviceMiner::finish(double abandonedGraceSeconds) {
  // Set first, so that a backoff ends at its next check and restart() starts no more loops. A loop
  // that is mining does not look at it and ends by the coordinator's stop.
  finishing_ = true;
  std::vector<Run> runs;
  {
    std::lock_guard lock(threadsLock_);
    // Takes the list out under the lock, so the joins below run without it and a second call finds
    // nothing left.
    runs.swap(runs_);
  }
  // One deadline for all abandoned threads: three hung ones with a grace of 2 s take 2 s in all,
  // not 6.
  const auto grace = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(abandonedGraceSeconds));
  for (auto& run : runs) {
    if (!run.thread.joinable()) continue;
    if (run.thread.get_id() == std::this_thread::get_id()) {
      run.thread.detach();  // the last owner was the loop's own thread
      continue;
    }
    const bool abandoned = !current(run.generation);
    if (abandoned) {
      while (!*run.ended && std::chrono::steady_clock::now() < grace) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // A loop abandoned in a hung driver call may never return; it owns this miner, so
    // nothing it touches goes away.
    if (*run.ended || !abandoned) {
      run.thread.join();
    } else {
      run.thread.detach();
    }
  }
}

// True once the full time has passed, at once for 0 seconds. A stop, a finish or a newer
// generation cuts it short within about 100 ms.
bool DeviceMiner::waitBackoff(std::uint64_t generation, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (coordinator_->isStopped() || finishing_ || !current(generation)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void DeviceMiner::runGeneration(std::uint64_t generation) {
  int failures = 0;
  while (current(generation) && !coordinator_->isStopped()) {
    MiningLoopSettings settings = loopSettings_;
    settings.configuration = device_.configuration;
    settings.device = device_.index;
    settings.deviceName = device_.name;
    settings.rigSlot = slot_;
    settings.rigDevices = devices_;
    // Captures the number, so a loop that wakes up late still finds itself abandoned and its beats
    // count for its own generation.
    settings.abandoned = [this, generation] { return !current(generation); };
    settings.heartbeat = [this, generation](bool searching) { watch_.beat(generation, searching); };
    settings.paused = [this] { return paused(); };  // the loop lives within this call
    std::string error;
    // Keeps the exception itself, so the failed hook gets its type as well as its text.
    std::exception_ptr fault;
    try {
      active_ = true;
      stats_->setDeviceState(device_.index, DeviceState::starting);
      // A new solver for each attempt, so nothing of a failed one is carried over.
      const auto solver = hooks_.createSolver(device_);
      MiningLoop loop(solver, coordinator_, stats_, settings, loopTestHooks_);
      loop.run();
      if (!current(generation)) return;  // the watchdog runs a fresh loop
      if (coordinator_->isStopped()) break;
      continue;  // the loop ends only with a stop; go on if it did not
    } catch (const MetalSolverError& failure) {
      // Too little memory is final: the device is skipped without a backoff, and the return keeps
      // that state from being overwritten by stopped below.
      if (failure.kind() == MetalSolverError::Kind::allocation) {
        if (!current(generation)) return;
        active_ = false;
        watch_.beat(generation, false);
        stats_->setDeviceState(device_.index, DeviceState::skipped, failure.description());
        hooks_.skipped(device_.index, failure.description());
        return;
      }
      error = failure.description();
      fault = std::current_exception();
    } catch (const std::exception& failure) {
      error = failure.what();
      fault = std::current_exception();
    }
    if (!current(generation)) return;
    watch_.beat(generation, false);
    active_ = false;
    if (coordinator_->isStopped()) break;
    stats_->setDeviceState(device_.index, DeviceState::failed, error);
    // When the hook declines, the thread ends and the device stays failed.
    if (!hooks_.failed(device_.index, error, fault)) return;
    // Mining since the last failure starts the count afresh: three failures in a row ask for
    // backoffs 1, 2 and 3, but one after mining asks for 1 again.
    if (watch_.takeMinedSinceFailure(generation)) failures = 0;
    if (!waitBackoff(generation, hooks_.backoffSeconds(++failures))) break;
    stats_->recordDeviceRestart(device_.index);
  }
  if (current(generation)) {
    watch_.beat(generation, false);
    stats_->setDeviceState(device_.index, DeviceState::stopped);
  }
}

}  // namespace vantorick
