#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "cli/batch_window.hpp"
#include "cli/mining/batch_pacing.hpp"
#include "cli/mining/dataset_readiness.hpp"
#include "cli/mining/job_nonce_range.hpp"
#include "cli/mining/loop_report.hpp"
#include "cli/mining/mining_coordinator.hpp"
#include "cli/operator_output.hpp"
#include "core/gpu/solver.hpp"
#include "core/pow/candidate_check.hpp"
#include "core/tuning/autotuning_policy.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

// What a mining loop needs from its rig: the device it mines on and the rig's settings.
struct MiningLoopSettings {
  MetalExecutionConfiguration configuration;
  PerformanceProfile profile = PerformanceProfile::efficiency;
  PrebuildMode prebuild = PrebuildMode::automatic;
  // Every build and verification uses this table size instead of the height's own.
  std::optional<std::int64_t> tableSize;
  std::function<ThermalState()> thermalState;
  // Writes the status line (the snapshot and its suffix).
  std::function<void(const MinerSnapshot&, const std::string&)> printStatus;
  // Shows the progress of the loop's own (foreground) dataset builds.
  DatasetBuildProgressHandler buildProgress;
  std::shared_ptr<OperatorOutput> output;  // job-level errors, once per distinct text
  // The rig's device this loop mines on (its index in the `devices` listing), and its place
  // among the rig's `rigDevices` devices: its share of each job's nonces.
  std::int64_t device = 0;
  int rigSlot = 0;
  int rigDevices = 1;
  std::string deviceName;
  // Ends the loop as a stop does, for this loop only (a rig restarting a hung device).
  std::function<bool()> abandoned;
  // After each searched batch, and with false when the loop stops searching: the watchdog's
  // sign of life.
  std::function<void(bool searching)> heartbeat;
  // True while the device must not search (at its temperature limit); checked between
  // batches, and the loop waits while it holds.
  std::function<bool()> paused;
};

// What tests put in a mining loop's place; production leaves every member as it is.
struct MiningLoopTestHooks {
  // Where each new walk of a job's nonce range begins (the end of a 4-byte range is 2^32
  // nonces away); uniformly random when empty.
  JobNonceRange::StartOffset startOffset;
  // Waits out a thermal or rig pause; sleeps when empty.
  std::function<void(std::chrono::milliseconds)> thermalPause;
  // Runs after each batch is searched, with the loop's device and its `abandoned` (an
  // injected hang blocks here until the rig abandons the loop).
  std::function<void(std::int64_t device, const std::function<bool()>& abandoned)>
      afterBatchForTesting;
  // Each batch as it completes, with the work it searched.
  std::function<void(const MiningWork& work, const SearchBatch& batch)> batchDoneForTesting;
  // The CPU check of every candidate (one with a disagreeing reference, say).
  CandidateCheck candidateCheck;
};

// Copies the solver's work metrics and background-build progress into the statistics; returns
// the background build's status.
std::optional<DatasetPrefetchStatus> recordSolverState(
    MetalAutolykosSolver& solver, StatisticsStore& stats,
    std::optional<std::int64_t> device = std::nullopt);
// The same with the status and metrics already read. The metrics go through the store's
// `updateDatasetWork`, which also grows the non-GPU busy time.
void recordSolverState(StatisticsStore& stats, const std::optional<DatasetPrefetchStatus>& status,
                       const DatasetWorkMetrics& metrics,
                       std::optional<std::int64_t> device = std::nullopt);

// The body of `mine`: takes work from the coordinator, keeps the job's dataset active, walks
// the nonce space in pipelined GPU batches, verifies every candidate on the CPU and submits
// shares. Runs on the command's thread until the coordinator stops; a lookahead build that
// fails for any reason but cancellation ends it with that error.
class MiningLoop {
 public:
  MiningLoop(std::shared_ptr<MetalAutolykosSolver> solver,
             std::shared_ptr<MiningCoordinator> coordinator, std::shared_ptr<StatisticsStore> stats,
             MiningLoopSettings settings, MiningLoopTestHooks testHooks = {});
  void run();

 private:
  struct Search;
  void runUntilStopped();
  void search(const MiningWork& work);
  void fill(Search& search);
  void searched(Search& search, const SearchBatch& batch);
  void drain(Search& search);
  void finishSearch(const MiningWork& work);
  void countDropped(const MiningWork& work, const SearchBatch& batch, bool& reported);
  void verifyAndSubmit(const MiningWork& work, const SearchBatch& batch, bool& reported);
  void candidateRejected(const MiningWork& work, std::uint64_t nonce, bool& reported);
  void submit(const MiningWork& work, std::uint64_t nonce, bool meetsJobTarget);
  void reportStatus();
  void recordFlush(const BatchWindowRecord& record, const MiningWork& work);
  bool ending();  // stopped, or abandoned by the rig
  bool goOn(const MiningWork& work);

  // The work whose batches are queued on the device, shared with the coordinator's work
  // observer: once that work is replaced, its queued batches are dropped at once, from
  // whichever thread sees it first, before they run. `mutex` is taken before the coordinator's
  // lock (the observer runs under none of the coordinator's).
  struct Flight {
    std::mutex mutex;
    std::optional<MiningWork> work;
    std::int64_t queuedSinceDrop = 0;  // batches enqueued since the last drop
  };
  // Counts `queued` more batches, then drops the queued batches when their work is replaced
  // and some were queued since the last drop. Any thread.
  static void dropIfReplaced(Flight& flight, MiningCoordinator& coordinator,
                             MetalAutolykosSolver& solver, std::int64_t queued = 0);
  void setFlight(const MiningWork* work);

  std::shared_ptr<MetalAutolykosSolver> solver_;
  std::shared_ptr<MiningCoordinator> coordinator_;
  std::shared_ptr<StatisticsStore> stats_;
  const MiningLoopSettings settings_;
  const MiningLoopTestHooks testHooks_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
  LoopReport report_;
  DatasetReadiness readiness_;
  JobNonceRange range_;
  BatchPacing pacing_;

  std::chrono::steady_clock::time_point nextStatusAt_{};
  bool unstableReported_ = false;  // its failed CPU check said once
  std::uint64_t seenWork_ = 0;
};

}  // namespace vantorick
