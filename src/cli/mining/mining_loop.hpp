#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>

#include "cli/batch_window.hpp"
#include "cli/mining/mining_coordinator.hpp"
#include "core/nonce/nonce_walk.hpp"
#include "cli/operator_output.hpp"
#include "core/gpu/solver.hpp"
#include "core/tuning/autotuning_policy.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

enum class PrebuildMode { automatic, on, off };

template <>
struct EnumCases<PrebuildMode> {
  static constexpr std::array<std::pair<PrebuildMode, std::string_view>, 3> all{{
      {PrebuildMode::automatic, "auto"},
      {PrebuildMode::on, "on"},
      {PrebuildMode::off, "off"},
  }};
};

struct MiningLoopSettings {
  MetalExecutionConfiguration configuration;
  PerformanceProfile profile = PerformanceProfile::efficiency;
  PrebuildMode prebuild = PrebuildMode::automatic;
  // Every build and verification uses this table size instead of the height's own.
  std::optional<std::int64_t> tableSize;
  std::function<ThermalState()> thermalState;
  // Waits out a hot state before the next batch (efficiency profile); sleeps when empty.
  std::function<void(std::chrono::milliseconds)> thermalPause;
  // Writes the status line (the snapshot and its suffix).
  std::function<void(const MinerSnapshot&, const std::string&)> printStatus;
  // Shows the progress of the loop's own (foreground) dataset builds.
  DatasetBuildProgressHandler buildProgress;
  std::shared_ptr<OperatorOutput> output;  // job-level errors, once per distinct text
  // Where each new walk of a job's nonce range begins; a uniformly random offset when empty
  // (tests fix it: the end of a 4-byte range is 2^32 nonces away). Given the range's maximum.
  std::function<std::uint64_t(std::uint64_t maximum)> startOffset;
  // The rig's device this loop mines on (its index in the `devices` listing), and its place
  // among the rig's `rigDevices` devices: its share of each job's nonces. Absent: the loop is
  // the only miner, with figures only in the totals.
  std::optional<std::int64_t> device;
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
  // Tests only: runs after each batch is searched, with the loop's device and its `abandoned`
  // (an injected hang blocks here until the rig abandons the loop).
  std::function<void(std::optional<std::int64_t> device, const std::function<bool()>& abandoned)>
      afterBatchForTesting;
  // Tests only: each batch as it completes, with the work it searched.
  std::function<void(const MiningWork& work, const SearchBatch& batch)> batchDoneForTesting;
  // Tests only: a CPU reference that disagrees with the kernels.
  std::function<UInt256(std::span<const std::uint8_t> message, std::span<const std::uint8_t> nonce,
                        std::int64_t height, std::optional<std::int64_t> tableSize)>
      referenceHitForTesting;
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
             MiningLoopSettings settings);
  void run();

 private:
  enum class Step { proceed, dropped };
  void runUntilStopped();
  Step prepareDataset(const MiningWork& work);
  void startBackgroundBuild(std::int64_t height);
  void search(const MiningWork& work);
  bool stillCurrent(const MiningWork& work);
  void jobError(const std::string& message);
  void reportStatus();
  void recordFlush(const BatchWindowRecord& record, const MiningWork& work);
  void protocolError(const std::string& text);
  NonceWalk& walkFor(const MiningWork& work, std::uint64_t maximum);
  void verifyAndSubmit(const MiningWork& work, const SearchBatch& batch,
                       bool& rejectedCandidateReported);
  bool ending();  // stopped, or abandoned by the rig
  void setState(MinerState state, const std::optional<std::string>& error = std::nullopt);
  void writeEvent(const std::string& type, std::map<std::string, std::string> fields);
  bool waitWhilePaused(const MiningWork& work);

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
  MiningLoopSettings settings_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();

  bool lookaheadPending_ = false;
  std::int64_t lookaheadHeight_ = 0;
  std::int64_t coldCancellations_ = 0;
  bool prefetchEnabled_ = true;
  bool prefetchReportPending_ = true;
  std::int64_t lastReportedPrefetchHeight_ = 0;
  bool thermalPaused_ = false;  // the last thermal check asked for a pause
  std::chrono::steady_clock::time_point nextStatusAt_{};
  std::set<std::string> reportedErrors_;
  bool unstableReported_ = false;  // a rig's device: its failed CPU check said once
  std::uint64_t seenWork_ = 0;

  // The walk of the work being mined, kept when the pool sends the same work again (a new
  // difficulty, a rebroadcast): the search goes on where it stopped instead of repeating.
  struct Walk {
    Bytes message;
    std::int64_t height = 0;
    Bytes extraNoncePrefix;
    std::int64_t extraNonce2Size = 0;
    NonceWalk walk{0, 0};
    bool exhaustionReported = false;
  };
  std::optional<Walk> walk_;
};

}  // namespace vantorick
