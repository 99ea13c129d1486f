/*
 * Mines on one device: work taken from the coordinator has its layout checked and its dataset
 * readied, then its nonce range is walked in GPU batches whose candidates the CPU checks before
 * they are submitted. run() wraps runUntilStopped(), which calls search() for a job; there fill()
 * tops up the pipeline and searched() handles each finished batch, oldest first. Only the Flight
 * record is shared with the coordinator's observer, under its own mutex. setFlight() must name the
 * work before fill() queues anything, or a replacement could not drop those batches.
 */
#include "cli/mining/mining_loop.hpp"

#include <deque>

#include "core/common/number_text.hpp"
#include "core/stats/status_line.hpp"

namespace vantorick {

// One search of a job: its batches in flight, and what was said of it already.
struct MiningLoop::Search {
  // Refers to the work held by runUntilStopped(), which outlives the search.
  const MiningWork& work;
  std::deque<std::shared_ptr<SearchSubmission>> inFlight{};
  BatchWindow window{};
  bool abandoned = false;  // replaced, stopped or abandoned: no batch is queued any more
  bool rejectedReported = false;
  bool droppedReported = false;
  // Once a full window is recorded, provisional rates stop for the rest of this search.
  bool windowRecorded = false;
};

// The helpers are built from the stored members because the parameters have been moved from by
// then. Members are initialised in the order of the class declaration, so report_ has to stay
// declared ahead of readiness_ and pacing_, which use it.
MiningLoop::MiningLoop(std::shared_ptr<MetalAutolykosSolver> solver,
                       std::shared_ptr<MiningCoordinator> coordinator,
                       std::shared_ptr<StatisticsStore> stats, MiningLoopSettings settings,
                       MiningLoopTestHooks testHooks)
    : solver_(std::move(solver)),
      coordinator_(std::move(coordinator)),
      stats_(std::move(stats)),
      settings_(std::move(settings)),
      testHooks_(std::move(testHooks)),
      report_(*coordinator_, *stats_, settings_.device, settings_.deviceName,
              settings_.output),
      readiness_(*solver_, *coordinator_, *stats_, report_,
                 {settings_.prebuild, settings_.tableSize, settings_.buildProgress}),
      range_(settings_.rigSlot, settings_.rigDevices, testHooks_.startOffset),
      pacing_(*stats_, report_,
              {settings_.profile, settings_.thermalState, settings_.paused, settings_.heartbeat,
               testHooks_.thermalPause}) {}

bool MiningLoop::ending() {
  return coordinator_->isStopped() || (settings_.abandoned && settings_.abandoned());
}

// False also when only this work is over, so a search can end while the loop goes on to the next
// job.
bool MiningLoop::goOn(const MiningWork& work) {
  return coordinator_->isCurrent(work) && !ending() && !coordinator_->isReplaced(work);
}

void MiningLoop::dropIfReplaced(Flight& flight, MiningCoordinator& coordinator,
                                MetalAutolykosSolver& solver, std::int64_t queued) {
  // Held through the abort as well: setFlight() cannot switch to the next job between the check
  // and the abort, so the abort cannot hit that job's batches.
  std::lock_guard lock(flight.mutex);
  flight.queuedSinceDrop += queued;
  // The count makes a drop happen once per group of batches. With three queued, the first caller
  // to see the replacement aborts them and sets the count to 0; a second caller then returns here.
  if (!flight.work || flight.queuedSinceDrop == 0 || !coordinator.isReplaced(*flight.work)) return;
  solver.abortQueuedSearches();
  flight.queuedSinceDrop = 0;
}

// Stores a copy, so the observer can read it from another thread whatever happens to the caller's
// object. Null means that nothing is in flight.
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
  // The callback owns the flight record and the solver but not the loop, and holds the coordinator
  // weakly so that an observer stored there does not keep its own coordinator alive.
  const std::uint64_t observer =
      coordinator_->addWorkObserver([flight = flight_, solver = solver_, weakCoordinator] {
        if (const auto coordinator = weakCoordinator.lock()) {
          dropIfReplaced(*flight, *coordinator, *solver);
        }
      });
  // A destructor does the removal so that it also happens when an error leaves runUntilStopped().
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
    // Set before the search because recordFlush() credits hashes to the device named in the work.
    work->device = settings_.device;
    if (const auto error = JobNonceRange::layoutError(work->job)) {
      report_.protocolError(*error);
    } else if (readiness_.prepare(*work, [this] { return ending(); })) {
      // enter() may decline the job, yet searched() still follows each prepare() that returned
      // true.
      if (range_.enter(work->job)) search(*work);
      readiness_.searched();
    }
    if (ending()) return;
  }
}

void MiningLoop::recordFlush(const BatchWindowRecord& record, const MiningWork& work) {
  stats_->recordBatch(record.nonces, record.gpuSeconds, record.wallSeconds, record.windowSeconds,
                      work.shareTarget, work.recipient, work.device);
}

std::optional<DatasetPrefetchStatus> recordSolverState(MetalAutolykosSolver& solver,
                                                       StatisticsStore& stats,
                                                       std::optional<std::int64_t> device) {
  // Read once and returned, so the caller acts on the same status that the statistics received.
  const auto status = solver.prefetchStatus();
  recordSolverState(stats, status, solver.datasetWorkMetrics(), device);
  return status;
}

void recordSolverState(StatisticsStore& stats, const std::optional<DatasetPrefetchStatus>& status,
                       const DatasetWorkMetrics& metrics, std::optional<std::int64_t> device) {
  stats.updateDatasetWork(metrics, device);
  stats.update([&](MinerSnapshot& s) {
    // Without a status the earlier prefetch fields stay as they were.
    if (status) {
      s.prefetchHeight = status->height;
      s.prefetchProgress = status->progress();
      s.prefetchBuildSeconds = status->seconds;
      s.prefetchError = status->errorDescription;
    }
  });
}

void MiningLoop::reportStatus() {
  // Recorded before the refresh, so the snapshot printed below includes the solver's latest state.
  readiness_.backgroundStatus(recordSolverState(*solver_, *stats_, settings_.device));
  const MinerSnapshot snapshot = stats_->refresh();
  if (settings_.printStatus) {
    // With 12 accepted, 1 rejected and the second of several pools in use, the suffix starts
    // "shares=12/1 pool#2".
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

void MiningLoop::verifyAndSubmit(const MiningWork& work, const SearchBatch& batch, bool& reported) {
  const auto& job = work.job;
  for (const std::uint64_t nonce : batch.candidates) {
    const CandidateVerdict verdict = testHooks_.candidateCheck(
        job.message, nonce, job.height, settings_.tableSize, work.shareTarget);
    // One bad candidate does not discard the batch: the remaining nonces are still checked.
    if (!verdict.confirmed) {
      candidateRejected(work, nonce, reported);
      continue;
    }
    stats_->recordVerifiedCandidate(settings_.device);
    // The comparison is strict: against a job target of 10, a confirmed hit of 9 is passed as
    // meeting it and a hit of 10 is not. Both are submitted as shares.
    submit(work, nonce, verdict.hit < job.target);
  }
}

// Reports at three rates: the statistic counts each rejection, the instability warning appears
// once per loop, and the event with its warning once per search. Three rejections in one job and
// one in the next give four counts, one instability warning and two events.
void MiningLoop::candidateRejected(const MiningWork& work, std::uint64_t nonce, bool& reported) {
  stats_->recordRejectedCandidate(settings_.device);
  if (!unstableReported_) {
    // Other devices agree with the CPU on the same work: this card computes wrongly.
    unstableReported_ = true;
    report_.warning("device " + std::to_string(settings_.device) + " (" + settings_.deviceName +
                    ") found a candidate the CPU check rejects: the card is unstable "
                    "(overclock or heat?)");
  }
  if (reported) return;
  reported = true;
  const auto& job = work.job;
  report_.event("candidate_rejected",
                {{"height", numberText(job.height)}, {"nonce", numberText(nonce)}, {"id", job.id}});
  report_.warning("a GPU candidate failed CPU verification (job " + job.id + ")");
}

void MiningLoop::submit(const MiningWork& work, std::uint64_t nonce, bool meetsJobTarget) {
  // Every share found is counted once, as it is submitted (then answered or not) or stale.
  try {
    coordinator_->submit(work, nonce, meetsJobTarget);
  } catch (const StratumError& error) {
    // The pool not being ready is an expected outcome: the share is recorded as stale and the
    // batch's other candidates still get their turn.
    if (error.kind() == StratumError::Kind::notReady) {
      coordinator_->recordStale(
          work, nonce, ending() ? "stopped" : "the pool no longer takes shares for this job");
      return;
    }
    // Counted before the rethrow, which skips the rest of this batch's candidates.
    coordinator_->recordStale(work, nonce, error.description());
    throw;
  }
}

void MiningLoop::countDropped(const MiningWork& work, const SearchBatch& batch, bool& reported) {
  if (batch.droppedCandidates <= 0) return;
  // More hits than the result buffer holds: a target far easier than any pool's.
  stats_->recordDroppedCandidates(batch.droppedCandidates);
  // The total above grows with each such batch; only the event is limited to one per search.
  if (reported) return;
  reported = true;
  report_.event("candidates_dropped",
                {{"height", numberText(work.job.height)},
                 {"base_nonce", numberText(batch.baseNonce)},
                 {"nonce_count", numberText(batch.nonceCount)},
                 {"kept", numberText(static_cast<std::int64_t>(batch.candidates.size()))},
                 {"dropped", numberText(batch.droppedCandidates)},
                 {"id", work.job.id}});
}

void MiningLoop::fill(Search& search) {
  const auto& work = search.work;
  const auto& config = settings_.configuration;
  // With a depth of 3 and one batch just taken off the queue, two remain and one is added.
  while (static_cast<std::int64_t>(search.inFlight.size()) < config.searchPipelineDepth &&
         !range_.exhausted() && !search.abandoned) {
    // beforeBatch() is given the same test, so a wait inside it can end when the work does.
    if (!goOn(work) || !pacing_.beforeBatch([&] { return goOn(work); })) {
      // Stays set for this search: later calls queue nothing, while search() still waits for the
      // batches already in flight.
      search.abandoned = true;
      // Work that voids this job's shares (a clean job, a new block, a stop): the batches
      // still queued would hash for nothing. Work that keeps the job valid keeps them.
      dropIfReplaced(*flight_, *coordinator_, *solver_);
      return;
    }
    // Asked anew for each batch, since the batch size depends on whether a background build is
    // still running.
    const auto prefetch = solver_->prefetchStatus();
    const auto batch =
        range_.next(BatchPacing::batchNonces(config, prefetch && !prefetch->finished));
    if (!batch) return;
    search.inFlight.push_back(solver_->enqueueSearch(work.job.message, work.shareTarget,
                                                     batch->firstNonce, batch->count,
                                                     config.searchThreadgroupSize));
    // Replaced while it was being queued: an observer that ran just before saw none of it.
    dropIfReplaced(*flight_, *coordinator_, *solver_, /*queued=*/1);
  }
}

void MiningLoop::searched(Search& search, const SearchBatch& batch) {
  const auto& work = search.work;
  if (testHooks_.batchDoneForTesting) testHooks_.batchDoneForTesting(work, batch);
  if (testHooks_.afterBatchForTesting) {
    testHooks_.afterBatchForTesting(settings_.device, [this] { return ending(); });
  }
  // Signalled as soon as the batch is done, ahead of the CPU work below.
  pacing_.heartbeat(true);
  const auto record = search.window.add(batch, false);
  if (record) recordFlush(*record, work);
  search.windowRecorded = search.windowRecorded || record;
  if (!search.windowRecorded) {
    // Until a whole window is measured, the rate of what has been searched so far.
    if (const auto rate = search.window.rateSoFar()) {
      stats_->recordProvisionalHashrate(*rate, settings_.device);
    }
  }
  // Refilled before the candidates are checked, so the GPU has work queued while the CPU verifies
  // and submits.
  fill(search);
  countDropped(work, batch, search.droppedReported);
  verifyAndSubmit(work, batch, search.rejectedReported);
  // Needs both a completed window and a second since the last status.
  if (record && std::chrono::steady_clock::now() >= nextStatusAt_) reportStatus();
}

// Settles the search's accounts. After a normal end the queue is empty and only the partial window
// is flushed; after an error the remaining batches are waited for too, and their hashes are
// counted without their candidates being examined.
void MiningLoop::drain(Search& search) {
  while (!search.inFlight.empty()) {
    auto submission = std::move(search.inFlight.front());
    search.inFlight.pop_front();
    // A failing batch must not stop the wait for those behind it; the error that led here is the
    // one search() reports.
    try {
      if (auto record = search.window.add(submission->wait(), false)) {
        recordFlush(*record, search.work);
      }
    } catch (const std::exception&) {
    }
  }
  if (!search.window.empty()) recordFlush(search.window.flush(), search.work);
}

void MiningLoop::search(const MiningWork& work) {
  Search search{work};
  pacing_.heartbeat(true);
  setFlight(&work);
  // Clears the flight on every way out, including exceptions that the handler below does not
  // catch.
  struct Landed {
    MiningLoop& loop;
    ~Landed() { loop.setFlight(nullptr); }
  } landed{*this};
  try {
    fill(search);
    while (!search.inFlight.empty()) {
      auto submission = std::move(search.inFlight.front());
      // Removed before the wait, so if it throws, drain() does not wait for the same batch again.
      search.inFlight.pop_front();
      searched(search, submission->wait());
    }
  } catch (const Error& error) {
    // Drained before the heartbeat is switched off, so these waits still count as searching. The
    // error ends this job only; the loop then asks for new work.
    drain(search);
    pacing_.heartbeat(false);
    report_.jobError(error.description());
    return;
  }
  drain(search);
  pacing_.heartbeat(false);
  finishSearch(work);
}

void MiningLoop::finishSearch(const MiningWork& work) {
  // A search that ended because its work was replaced or the loop is ending has not used up the
  // job, so nothing is announced.
  if (!range_.exhausted() || !coordinator_->isCurrent(work) || ending()) return;
  const bool first = range_.announceExhaustion();
  if (first) report_.protocolError("nonce space exhausted for job " + work.job.id);
  // Told each time the range is found exhausted, with the flag marking the first; the message and
  // the extra status are limited to that first time.
  coordinator_->workExhausted(work, range_.taken(), first);
  if (first) reportStatus();
}

}  // namespace vantorick
