#include "cli/mining/mining_loop.hpp"

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

#include "core/nonce/nonce_space.hpp"
#include "core/nonce/nonce_partition.hpp"
#include "core/pow/autolykos.hpp"
#include "core/common/number_text.hpp"
#include "core/stats/status_line.hpp"

namespace vantorick {
namespace {

constexpr std::int64_t kMaximumHeight = 4294967295;

bool isCancellation(const MetalSolverError& error) {
  return error.kind() == MetalSolverError::Kind::cancelled;
}

}  // namespace

MiningLoop::MiningLoop(std::shared_ptr<MetalAutolykosSolver> solver,
                       std::shared_ptr<MiningCoordinator> coordinator,
                       std::shared_ptr<StatisticsStore> stats, MiningLoopSettings settings)
    : solver_(std::move(solver)),
      coordinator_(std::move(coordinator)),
      stats_(std::move(stats)),
      settings_(std::move(settings)),
      prefetchEnabled_(settings_.prebuild != PrebuildMode::off) {}

void MiningLoop::protocolError(const std::string& text) {
  // As coming from the recipient that is active now.
  coordinator_->handle(StratumEvent::ProtocolError{text}, coordinator_->activeRecipient());
}

bool MiningLoop::ending() {
  return coordinator_->isStopped() || (settings_.abandoned && settings_.abandoned());
}

void MiningLoop::setState(MinerState state, const std::optional<std::string>& error) {
  if (!settings_.device) {
    stats_->update([&](MinerSnapshot& s) { s.state = state; });
    return;
  }
  DeviceState deviceState = DeviceState::starting;
  switch (state) {
    case MinerState::buildingDataset:
      deviceState = DeviceState::building;
      break;
    case MinerState::searching:
      deviceState = DeviceState::mining;
      break;
    case MinerState::failed:
      deviceState = DeviceState::failed;
      break;
    default:
      break;
  }
  stats_->setDeviceState(*settings_.device, deviceState, error);
}

void MiningLoop::writeEvent(const std::string& type, std::map<std::string, std::string> fields) {
  if (settings_.device) fields["device"] = numberText(*settings_.device);
  coordinator_->writeEvent(type, std::move(fields));
}

void MiningLoop::jobError(const std::string& message) {
  stats_->update([&](MinerSnapshot& s) { s.lastError = message; });
  setState(MinerState::failed, message);
  writeEvent("error", {{"message", message}});
  lookaheadPending_ = false;
  // Otherwise only the statistics would say why the loop idles until the next job.
  if (settings_.output && reportedErrors_.insert(message).second) {
    settings_.output->line("error: " + coordinator_->redact(message));
  }
}

bool MiningLoop::stillCurrent(const MiningWork& work) {
  return coordinator_->isCurrent(work);
}

void MiningLoop::dropIfReplaced(Flight& flight, MiningCoordinator& coordinator,
                                MetalAutolykosSolver& solver, std::int64_t queued) {
  std::lock_guard lock(flight.mutex);
  flight.queuedSinceDrop += queued;
  if (!flight.work || flight.queuedSinceDrop == 0 || !coordinator.isReplaced(*flight.work)) return;
  solver.abortQueuedSearches();
  flight.queuedSinceDrop = 0;
}

void MiningLoop::setFlight(const MiningWork* work) {
  std::lock_guard lock(flight_->mutex);
  flight_->work.reset();
  if (work) flight_->work = *work;
  flight_->queuedSinceDrop = 0;
}

void MiningLoop::run() {
  // New work that voids the old job's shares drops its queued batches as it arrives, not
  // once the batch being waited for completes.
  const std::weak_ptr<MiningCoordinator> weakCoordinator = coordinator_;
  const std::uint64_t observer =
      coordinator_->addWorkObserver([flight = flight_, solver = solver_, weakCoordinator] {
        if (const auto coordinator = weakCoordinator.lock()) {
          dropIfReplaced(*flight, *coordinator, *solver);
        }
      });
  struct Unregister {
    MiningCoordinator& coordinator;
    std::uint64_t token;
    ~Unregister() { coordinator.removeWorkObserver(token); }
  } unregister{*coordinator_, observer};
  runUntilStopped();
  // A stop wants no table: the background build is cancelled now, not when the session ends.
  solver_->cancelPrefetch(/*waitUntilFinished=*/false);
}

void MiningLoop::runUntilStopped() {
  while (true) {
    auto work = coordinator_->nextWork(seenWork_);
    if (!work || ending()) return;
    work->device = settings_.device;
    const auto& job = work->job;
    if (static_cast<std::int64_t>(job.extraNoncePrefix.size()) + job.extraNonce2Size != 8) {
      protocolError("pool extranonce layout is not 8 bytes");
    } else if (prepareDataset(*work) == Step::proceed) {
      search(*work);
      coldCancellations_ = 0;
      lookaheadPending_ = false;
    }
    if (ending()) return;
  }
}

MiningLoop::Step MiningLoop::prepareDataset(const MiningWork& work) {
  const std::int64_t h = work.job.height;
  bool skipLookahead = false;
  if (lookaheadPending_) {
    if (h == lookaheadHeight_) {
      coldCancellations_ = 0;
      lookaheadHeight_ = 0;
      skipLookahead = true;
    } else if (lookaheadHeight_ > 0 && h == lookaheadHeight_ - 1) {
      return Step::dropped;  // still the old height; the new one is ready
    } else {
      lookaheadHeight_ = 0;
    }
  }
  if (!skipLookahead && prefetchEnabled_ && coldCancellations_ >= 2 && h <= kMaximumHeight - 1) {
    setState(MinerState::buildingDataset);
    writeEvent("dataset_lookahead_started",
               {{"current_height", numberText(h)},
                {"height", numberText(h + 1)},
                {"cold_cancellations", numberText(coldCancellations_)}});
    try {
      const DatasetBuild build = solver_->buildDataset(
          h + 1, settings_.tableSize, /*preserveOnCancellation=*/false,
          [&] { return coordinator_->isLatestHeight(h, h + 1); }, settings_.buildProgress);
      stats_->recordDatasetActivation(datasetActivation(build));
      stats_->updateDatasetWork(solver_->datasetWorkMetrics(), settings_.device);
      writeEvent("dataset_lookahead_completed", datasetActivationFields(build, h + 1));
      prefetchEnabled_ = true;
      lookaheadHeight_ = h + 1;
      lookaheadPending_ = true;
    } catch (const MetalSolverError& error) {
      if (!isCancellation(error)) throw;
      lookaheadPending_ = false;
      prefetchEnabled_ = true;
    }
    return Step::dropped;
  }

  setState(MinerState::buildingDataset);
  DatasetBuild build;
  try {
    // A new height keeps what was built for a return to this one; a stop keeps nothing.
    build = solver_->buildDataset(
        h, settings_.tableSize, /*preserveOnCancellation=*/true,
        [&] { return coordinator_->isLatestHeight(h); }, settings_.buildProgress,
        [&] { return ending(); });
  } catch (const MetalSolverError& error) {
    // A rig skips a device too small for the table: its owner says so and goes on without it.
    if (settings_.device && error.kind() == MetalSolverError::Kind::allocation) throw;
    if (!isCancellation(error)) {
      jobError(error.description());
      return Step::dropped;
    }
    const bool counts =
        !coordinator_->isStopped() && coordinator_->activeRecipient() == work.recipient;
    coldCancellations_ = counts ? coldCancellations_ + 1 : 0;
    lookaheadPending_ = false;
    return Step::dropped;
  } catch (const Error& error) {
    jobError(error.description());
    return Step::dropped;
  }
  if (!stillCurrent(work)) {
    if (coordinator_->isStopped() || coordinator_->activeRecipient() != work.recipient) {
      coldCancellations_ = 0;
    } else if (!coordinator_->isLatestHeight(h)) {
      coldCancellations_ += 1;
    } else {
      coldCancellations_ = 0;
    }
    lookaheadPending_ = false;
    return Step::dropped;
  }
  stats_->recordDatasetActivation(datasetActivation(build));
  stats_->updateDatasetWork(solver_->datasetWorkMetrics(), settings_.device);
  if (build.source == DatasetBuildSource::prefetched) {
    if (prefetchReportPending_ || lastReportedPrefetchHeight_ != h) {
      writeEvent("dataset_prefetch_completed", {{"height", numberText(h)},
                                                {"seconds", numberText(build.seconds)},
                                                {"gpu_seconds", numberText(build.gpuSeconds)}});
      lastReportedPrefetchHeight_ = h;
    }
    prefetchReportPending_ = false;
  }
  stats_->update([](MinerSnapshot& s) {
    s.prefetchHeight.reset();
    s.prefetchProgress = 0;
    s.prefetchBuildSeconds.reset();
    s.prefetchError.reset();
    s.lastError.reset();
  });
  setState(MinerState::searching);
  writeEvent("dataset_completed", datasetActivationFields(build, h));
  if (prefetchEnabled_ && h < kMaximumHeight) startBackgroundBuild(h);
  return Step::proceed;
}

void MiningLoop::startBackgroundBuild(std::int64_t h) {
  try {
    if (solver_->prefetchDataset(h + 1, settings_.tableSize)) {
      writeEvent("dataset_prefetch_started", {{"height", numberText(h + 1)}});
      prefetchReportPending_ = true;
      lastReportedPrefetchHeight_ = 0;
    }
  } catch (const Error& error) {
    if (settings_.prebuild == PrebuildMode::on) throw;
    writeEvent("dataset_prefetch_disabled", {{"reason", error.description()}});
    prefetchEnabled_ = false;
  }
}

void MiningLoop::recordFlush(const BatchWindowRecord& record, const MiningWork& work) {
  stats_->recordBatch(record.nonces, record.gpuSeconds, record.wallSeconds, record.windowSeconds,
                      work.shareTarget, work.recipient, work.device);
}

std::optional<DatasetPrefetchStatus> recordSolverState(MetalAutolykosSolver& solver,
                                                       StatisticsStore& stats,
                                                       std::optional<std::int64_t> device) {
  const auto status = solver.prefetchStatus();
  recordSolverState(stats, status, solver.datasetWorkMetrics(), device);
  return status;
}

void recordSolverState(StatisticsStore& stats, const std::optional<DatasetPrefetchStatus>& status,
                       const DatasetWorkMetrics& metrics, std::optional<std::int64_t> device) {
  stats.updateDatasetWork(metrics, device);
  stats.update([&](MinerSnapshot& s) {
    if (status) {
      s.prefetchHeight = status->height;
      s.prefetchProgress = status->progress();
      s.prefetchBuildSeconds = status->seconds;
      s.prefetchError = status->errorDescription;
    }
  });
}

void MiningLoop::reportStatus() {
  const auto status = recordSolverState(*solver_, *stats_, settings_.device);
  if (status && status->finished &&
      (prefetchReportPending_ || status->height != lastReportedPrefetchHeight_)) {
    if (!status->errorDescription) {
      writeEvent("dataset_prefetch_completed",
                 {{"height", numberText(status->height)},
                  {"seconds", numberText(status->seconds.value_or(0.0))},
                  {"gpu_seconds", numberText(status->gpuSeconds.value_or(0.0))}});
      lastReportedPrefetchHeight_ = status->height;
    } else {
      writeEvent("dataset_prefetch_failed",
                 {{"height", numberText(status->height)}, {"message", *status->errorDescription}});
      if (settings_.prebuild == PrebuildMode::automatic) prefetchEnabled_ = false;
    }
    prefetchReportPending_ = false;
  }
  const MinerSnapshot snapshot = stats_->refresh();
  if (settings_.printStatus) {
    std::string suffix = "shares=" + std::to_string(snapshot.shares.accepted) + "/" +
                         std::to_string(snapshot.shares.rejected);
    // The pool's state in words; with a pool list, which pool.
    if (snapshot.poolCount > 1) {
      suffix.append(" pool#").append(std::to_string(snapshot.poolPosition));
    }
    suffix.append(" ").append(poolStateText(snapshot, std::chrono::steady_clock::now()));
    settings_.printStatus(snapshot, suffix);
  }
  nextStatusAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

NonceWalk& MiningLoop::walkFor(const MiningWork& work, std::uint64_t maximum) {
  const auto& job = work.job;
  const bool same = walk_ && walk_->message == job.message && walk_->height == job.height &&
                    walk_->extraNoncePrefix == job.extraNoncePrefix &&
                    walk_->extraNonce2Size == job.extraNonce2Size;
  if (!same) {
    std::uint64_t start = 0;
    if (settings_.startOffset) {
      start = settings_.startOffset(maximum);
    } else {
      // Two sessions given the same extranonce must not search the same nonces.
      std::random_device device;
      std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) | device());
      start = std::uniform_int_distribution<std::uint64_t>(0, maximum)(engine);
    }
    walk_ = Walk{job.message,
                 job.height,
                 job.extraNoncePrefix,
                 job.extraNonce2Size,
                 NonceWalk(maximum, start),
                 false};
  }
  return walk_->walk;
}

void MiningLoop::verifyAndSubmit(const MiningWork& work, const SearchBatch& batch,
                                 bool& rejectedCandidateReported) {
  const auto& job = work.job;
  for (const std::uint64_t nonce : batch.candidates) {
    const auto bytes = nonceBytes(nonce);
    const UInt256 hit =
        settings_.referenceHitForTesting
            ? settings_.referenceHitForTesting(job.message, bytes, job.height, settings_.tableSize)
            : AutolykosV2::hit(job.message, bytes, job.height, settings_.tableSize);
    if (!(hit < work.shareTarget)) {
      // The GPU and the CPU disagree: a kernel or table-size fault, never a share.
      stats_->recordRejectedCandidate(settings_.device);
      if (settings_.device && !unstableReported_) {
        // Other devices agree with the CPU on the same work: this card computes wrongly.
        unstableReported_ = true;
        if (settings_.output) {
          settings_.output->line("warning: device " + std::to_string(*settings_.device) + " (" +
                                 settings_.deviceName +
                                 ") found a candidate the CPU check rejects: the card is "
                                 "unstable (overclock or heat?)");
        }
      }
      if (!rejectedCandidateReported) {
        rejectedCandidateReported = true;
        writeEvent(
            "candidate_rejected",
            {{"height", numberText(job.height)}, {"nonce", numberText(nonce)}, {"id", job.id}});
        if (settings_.output) {
          settings_.output->line("warning: a GPU candidate failed CPU verification (job " +
                                 coordinator_->redact(job.id) + ")");
        }
      }
      continue;
    }
    if (settings_.device) stats_->recordVerifiedCandidate(*settings_.device);
    // Every share found is counted once, as it is submitted (then answered or not) or stale.
    try {
      coordinator_->submit(work, nonce, hit < job.target);
    } catch (const StratumError& error) {
      if (error.kind() == StratumError::Kind::notReady) {
        coordinator_->recordStale(
            work, nonce, ending() ? "stopped" : "the pool no longer takes shares for this job");
        continue;
      }
      coordinator_->recordStale(work, nonce, error.description());
      throw;
    }
  }
}

bool MiningLoop::waitWhilePaused(const MiningWork& work) {
  if (!settings_.paused || !settings_.paused()) return true;
  if (settings_.heartbeat) settings_.heartbeat(false);
  if (settings_.device) stats_->setDeviceState(*settings_.device, DeviceState::paused);
  while (settings_.paused()) {
    if (!stillCurrent(work) || ending()) return false;
    if (settings_.thermalPause) {
      settings_.thermalPause(std::chrono::seconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  setState(MinerState::searching);
  if (settings_.heartbeat) settings_.heartbeat(true);
  return true;
}

void MiningLoop::search(const MiningWork& work) {
  const auto& job = work.job;
  const std::int64_t size = job.extraNonce2Size;
  std::uint64_t prefix = 0;
  for (const auto byte : job.extraNoncePrefix) prefix = (prefix << 8) | byte;
  const std::uint64_t base = 8 * size >= 64 ? 0 : prefix << (8 * size);
  const auto maximum = NonceSpace::maximumOffset(size);
  if (!maximum) {
    protocolError("pool extranonce2 size is outside 0...8 bytes");
    return;
  }
  // A rig splits the nonces the pool leaves to the miner among its devices.
  std::uint64_t first = 0;
  std::uint64_t walkMaximum = *maximum;
  if (settings_.rigDevices > 1) {
    const auto prefixBytes = static_cast<int>(job.extraNoncePrefix.size());
    if (prefixBytes > 7) {
      if (settings_.rigSlot != 0) return;  // a single nonce: the first device's
    } else {
      const NonceShare share = nonceShare(prefixBytes, settings_.rigDevices, settings_.rigSlot);
      first = share.first;
      walkMaximum = share.maximumOffset;
    }
  }
  const auto& config = settings_.configuration;
  NonceWalk& walk = walkFor(work, walkMaximum);
  bool abandoned = false;
  std::deque<std::shared_ptr<SearchSubmission>> inFlight;
  BatchWindow window;
  bool rejectedCandidateReported = false;
  bool droppedReported = false;
  bool windowRecorded = false;

  const auto drainAll = [&] {
    while (!inFlight.empty()) {
      auto submission = std::move(inFlight.front());
      inFlight.pop_front();
      try {
        if (auto record = window.add(submission->wait(), false)) recordFlush(*record, work);
      } catch (const std::exception&) {
      }
    }
    if (!window.empty()) recordFlush(window.flush(), work);
  };
  const auto fill = [&] {
    while (static_cast<std::int64_t>(inFlight.size()) < config.searchPipelineDepth &&
           !walk.exhausted() && !abandoned) {
      if (!stillCurrent(work) || ending() || coordinator_->isReplaced(work) ||
          !waitWhilePaused(work)) {
        abandoned = true;
        // Work that voids this job's shares (a clean job, a new block, a stop): the batches
        // still queued would hash for nothing. Work that keeps the job valid keeps them.
        dropIfReplaced(*flight_, *coordinator_, *solver_);
        return;
      }
      if (settings_.profile == PerformanceProfile::efficiency && settings_.thermalState) {
        const ThermalState state = settings_.thermalState();
        const bool hot = state == ThermalState::serious || state == ThermalState::critical;
        if (hot != thermalPaused_) {
          thermalPaused_ = hot;
          stats_->update([hot](MinerSnapshot& s) { s.paused = hot; });
        }
        std::chrono::milliseconds pause{0};
        if (state == ThermalState::serious) {
          pause = std::chrono::milliseconds(250);
        } else if (state == ThermalState::critical) {
          pause = std::chrono::seconds(2);
        }
        if (pause.count() > 0) {
          if (settings_.thermalPause) {
            settings_.thermalPause(pause);
          } else {
            std::this_thread::sleep_for(pause);
          }
        }
      }
      std::int64_t requested = config.batchNonces;
      const auto prefetch = solver_->prefetchStatus();
      if (prefetch && !prefetch->finished) {
        requested = std::min(config.batchNonces, config.prebuildBatchNonces);
      }
      const auto batch = walk.next(requested);
      if (!batch) return;
      inFlight.push_back(solver_->enqueueSearch(job.message, work.shareTarget,
                                                base | (first + batch->offset), batch->count,
                                                config.searchThreadgroupSize));
      // Replaced while it was being queued: an observer that ran just before saw none of it.
      dropIfReplaced(*flight_, *coordinator_, *solver_, /*queued=*/1);
    }
  };

  if (settings_.heartbeat) settings_.heartbeat(true);
  setFlight(&work);
  struct Landed {
    MiningLoop& loop;
    ~Landed() { loop.setFlight(nullptr); }
  } landed{*this};
  try {
    fill();
    while (!inFlight.empty()) {
      auto submission = std::move(inFlight.front());
      inFlight.pop_front();
      const SearchBatch batch = submission->wait();
      if (settings_.batchDoneForTesting) settings_.batchDoneForTesting(work, batch);
      if (settings_.afterBatchForTesting) {
        settings_.afterBatchForTesting(settings_.device, [this] { return ending(); });
      }
      if (settings_.heartbeat) settings_.heartbeat(true);
      const bool flushed = [&] {
        if (auto record = window.add(batch, false)) {
          recordFlush(*record, work);
          return true;
        }
        return false;
      }();
      windowRecorded = windowRecorded || flushed;
      if (!windowRecorded) {
        // Until a whole window is measured, the rate of what has been searched so far.
        if (const auto rate = window.rateSoFar()) {
          stats_->recordProvisionalHashrate(*rate, settings_.device);
        }
      }
      fill();
      if (batch.droppedCandidates > 0) {
        // More hits than the result buffer holds: a target far easier than any pool's.
        stats_->recordDroppedCandidates(batch.droppedCandidates);
        if (!droppedReported) {
          droppedReported = true;
          writeEvent("candidates_dropped",
                     {{"height", numberText(job.height)},
                      {"base_nonce", numberText(batch.baseNonce)},
                      {"nonce_count", numberText(batch.nonceCount)},
                      {"kept", numberText(static_cast<std::int64_t>(batch.candidates.size()))},
                      {"dropped", numberText(batch.droppedCandidates)},
                      {"id", job.id}});
        }
      }
      verifyAndSubmit(work, batch, rejectedCandidateReported);
      if (flushed && std::chrono::steady_clock::now() >= nextStatusAt_) reportStatus();
    }
  } catch (const Error& error) {
    drainAll();
    if (settings_.heartbeat) settings_.heartbeat(false);
    jobError(error.description());
    return;
  }
  drainAll();
  if (settings_.heartbeat) settings_.heartbeat(false);
  if (walk.exhausted() && stillCurrent(work) && !ending()) {
    const bool first = !walk_->exhaustionReported;
    walk_->exhaustionReported = true;
    if (first) protocolError("nonce space exhausted for job " + job.id);
    coordinator_->workExhausted(work, walk.taken(), first);
    if (first) reportStatus();
  }
}

}  // namespace vantorick
