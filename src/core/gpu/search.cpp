/*
 * Runs nonce searches on the GPU as asynchronous batches and delivers each result through a
 * submission object that other threads can wait on. Enqueuing claims one of a fixed number of
 * result and counter buffer sets, encodes the kernel over the active dataset and commits. The
 * completion handler then turns the raw counters into a batch or a failure, updates the metrics,
 * frees the set and completes the submission. Aborting swaps in a fresh flag and raises the old
 * one, so it touches only batches that captured the old flag. A dataset must be active before the
 * first search.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/gpu/solver.hpp"
#include "core/pow/autolykos.hpp"

namespace vantorick {

// ---- search submissions ---------------------------------------------------------------

SearchBatch SearchSubmission::wait() {
  // The result stays stored, so several threads may wait, or one may wait repeatedly, and each
  // gets its own copy. A failure is kept as plain data and turned back into an exception in the
  // thread that waits.
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return result_.has_value(); });
  if (const auto* failure = std::get_if<MetalSolverError::Failure>(&*result_)) {
    throw MetalSolverError::restore(*failure);
  }
  return std::get<SearchBatch>(*result_);
}

void SearchSubmission::complete(std::variant<SearchBatch, MetalSolverError::Failure> result) {
  {
    std::lock_guard lock(mutex_);
    // The first result wins; a later call returns here without changing it or waking anyone.
    if (result_) return;
    result_ = std::move(result);
  }
  condition_.notify_all();
}

bool SearchSubmission::completed() {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

// ---- searches -------------------------------------------------------------------------

std::shared_ptr<SearchSubmission> MetalAutolykosSolver::enqueueSearch(
    std::span<const std::uint8_t> message, const UInt256& target, std::uint64_t baseNonce,
    std::int64_t nonceCount, std::optional<std::int64_t> threadgroupSize) {
  if (message.size() != 32) {
    throw AutolykosError(AutolykosError::Kind::invalidMessageLength,
                         static_cast<std::int64_t>(message.size()));
  }
  if (nonceCount < 1 || nonceCount > 4294967295LL) {
    throw MetalSolverError::invalidNonceCount(nonceCount);
  }
  // The last nonce, baseNonce + nonceCount - 1, must fit in 64 bits. The comparison is arranged so
  // that it cannot overflow: with baseNonce at UINT64_MAX a count of 1 passes (0 > 0 is false) and
  // a count of 2 is refused (1 > 0).
  if (static_cast<std::uint64_t>(nonceCount - 1) > UINT64_MAX - baseNonce) {
    throw MetalSolverError::invalidNonceRange(baseNonce, nonceCount);
  }
  if (threadgroupSize && *threadgroupSize < 1) {
    throw MetalSolverError::invalidThreadgroupSize(*threadgroupSize);
  }
  std::shared_ptr<DatasetSlot> slot;
  {
    std::lock_guard lock(state_);
    // The copied pointer keeps this dataset's buffers alive until the batch is done, even if
    // another dataset becomes active meanwhile.
    slot = activeDataset_;
  }
  if (!slot) throw MetalSolverError::commandEncoding();
  auto& kernel = searchKernelFor(slot->spec);  // built with the dataset: a look-up
  const auto messageWords = UInt256::fromBigEndian(message).limbs();

  std::size_t set = 0;
  std::shared_ptr<AbortFlag> abortFlag;
  std::shared_ptr<gpu::HostGate> hold;
  {
    std::unique_lock lock(searchResourceMutex_);
    // The predicate leaves `set` at the index of the free entry it found. When all are in use the
    // caller blocks here, which bounds the batches in flight to the number of sets.
    searchResourceAvailable_.wait(lock, [&] {
      for (set = 0; set < searchResources_.size(); ++set) {
        if (!searchResources_[set].inUse) return true;
      }
      return false;
    });
    searchResources_[set].inUse = true;
    // The flag is taken under the same lock that abortQueuedSearches swaps it under, so a batch
    // holds either the flag about to be raised or the fresh one.
    abortFlag = searchAbort_;
    hold = searchHoldForTesting_;
  }
  auto& resources = searchResources_[set];
  auto submission = std::make_shared<SearchSubmission>(baseNonce, nonceCount);
  const auto& pipeline = kernel.pipeline();
  // The pipeline is already capped at the configured size, which is also the default.
  const auto threads =
      std::min<std::int64_t>(pipeline.maxTotalThreadsPerThreadgroup(),
                             threadgroupSize.value_or(config_.searchThreadgroupSize));
  {
    GateHold gateHold(*gate_, serialized());
    auto commands = searchQueue_->makeCommandBuffer(std::string(pipeline.name()));
    if (hold) commands->waitFor(*hold);
    // Sets are reused, so both 32-bit counters must return to zero, on the host and then on the
    // device, before the kernel counts again.
    std::memset(resources.counter->contents(), 0, 8);
    commands->upload(*resources.counter, 0, 8);
    kernel.encode(*commands, slot->view(), messageWords, target.limbs(), *resources.results,
                  *resources.counter, abortFlag->buffer(), baseNonce,
                  static_cast<std::uint32_t>(slot->spec.tableSize), slot->spec.searchModulo,
                  static_cast<std::uint64_t>(nonceCount), static_cast<std::uint32_t>(threads));
    commands->download(*resources.counter, 0, 8);
    commands->download(*resources.results, 0, 8 * kSearchResultSlots);
    const double submitted = systemUptime();
    // The handler keeps the flag alive until the command is done.
    commands->addCompletedHandler([weak = weak_from_this(), slot, results = resources.results,
                                   counter = resources.counter, abortFlag, set, submission,
                                   submitted, baseNonce, nonceCount](gpu::CommandBuffer& done) {
      std::variant<SearchBatch, MetalSolverError::Failure> outcome;
      std::uint32_t counts[2] = {0, 0};  // candidates found, nonces skipped
      std::memcpy(counts, counter->contents(), 8);
      if (done.error()) {
        outcome = MetalSolverError::pipeline(*done.error()).failure();
      } else {
        SearchBatch batch;
        batch.baseNonce = baseNonce;
        batch.nonceCount = nonceCount;
        batch.skippedNonces = counts[1];
        if (!batch.aborted()) {
          // The kernel counts every candidate but stores only as many as the buffer holds;
          // the rest are reported as dropped instead of failing the whole batch.
          const std::uint32_t kept = std::min<std::uint32_t>(counts[0], kSearchResultSlots);
          // If the buffer held 16 candidates and the kernel found 20, 16 would be kept and 4
          // reported as dropped.
          batch.droppedCandidates = counts[0] - kept;
          const auto* slots = static_cast<const std::uint64_t*>(results->contents());
          batch.candidates.assign(slots, slots + kept);
          std::sort(batch.candidates.begin(), batch.candidates.end());
        }
        const double now = systemUptime();
        batch.wallStartTime = submitted;
        batch.wallEndTime = now;
        batch.gpuSeconds = std::max(0.0, done.gpuEndTime() - done.gpuStartTime());
        batch.wallSeconds = std::max(0.0, now - submitted);
        outcome = std::move(batch);
      }
      {
        // The reference ends before the submission completes: the waiting thread may then
        // release the solver, which must not be destroyed on this platform thread.
        const auto self = weak.lock();
        if (self) {
          if (const auto* batch = std::get_if<SearchBatch>(&outcome)) {
            const double wallBusy =
                self->searchWallUnion_.addInterval(batch->wallStartTime, batch->wallEndTime);
            // An empty or reversed GPU interval is left out of the union and adds no busy time.
            const double gpuBusy =
                done.gpuStartTime() < done.gpuEndTime()
                    ? self->searchGPUUnion_.addInterval(done.gpuStartTime(), done.gpuEndTime())
                    : 0.0;
            // This lock ends with the enclosing block, before searchResourceMutex_ is taken, so
            // the two are not nested here.
            std::lock_guard lock(self->state_);
            auto& m = self->workMetrics_;
            m.searchCommandsCompleted += 1;
            m.searchCommandWallSeconds += batch->wallSeconds;
            m.searchCommandGPUSeconds += batch->gpuSeconds;
            m.searchCommandWallBusySeconds += wallBusy;
            m.searchCommandGPUBusySeconds += gpuBusy;
          }
          {
            std::lock_guard lock(self->searchResourceMutex_);
            // The candidates were copied out above, so the buffers may be overwritten from here
            // on. A failed batch frees its set too; otherwise each failure would shrink the pool.
            self->searchResources_[set].inUse = false;
            const auto* batch = std::get_if<SearchBatch>(&outcome);
            if (batch && batch->aborted()) {
              self->searchAbortCounts_.abortedBatches += 1;
              self->searchAbortCounts_.skippedNonces += batch->skippedNonces;
            }
          }
          self->searchResourceAvailable_.notify_one();
        }
      }
      submission->complete(std::move(outcome));
    });
    commands->commit();
  }
  return submission;
}

void MetalAutolykosSolver::abortQueuedSearches() {
  std::shared_ptr<AbortFlag> fresh;
  try {
    // Made before anything is swapped: if the allocation fails, the current flag stays in place
    // and no search is aborted.
    fresh = std::make_shared<AbortFlag>(*context_);
  } catch (const gpu::GPUError& error) {
    throw translate(error);
  }
  std::shared_ptr<AbortFlag> raised;
  {
    std::lock_guard lock(searchResourceMutex_);
    // Searches enqueued from here on capture the fresh flag and run normally; those already
    // holding the old one are the ones aborted.
    raised = std::exchange(searchAbort_, std::move(fresh));
    searchAbortCounts_.requests += 1;
  }
  raised->raise();
  // A device that keeps its own copy of the flag sees the host's store only through a
  // command; on a queue of its own it runs beside the searches, and their work-groups that
  // start after it skip their nonces.
  auto commands = abortQueue_->makeCommandBuffer("searchAbort");
  commands->fill(raised->buffer(), 0, 4, 1);
  commands->addCompletedHandler([raised](gpu::CommandBuffer&) {});  // keeps the flag alive
  // Not waited for: the call returns while the affected batches may still be running, and their
  // submissions complete as usual.
  commands->commit();
}

SearchAbortCounts MetalAutolykosSolver::searchAbortCounts() {
  std::lock_guard lock(searchResourceMutex_);
  return searchAbortCounts_;
}

std::shared_ptr<gpu::HostGate> MetalAutolykosSolver::holdSearchesForTesting() {
  auto gate = context_->makeHostGate();
  std::lock_guard lock(searchResourceMutex_);
  // Applies to searches enqueued after this call; each of their command buffers waits on the gate
  // before its first upload.
  searchHoldForTesting_ = gate;
  return gate;
}

SearchBatch MetalAutolykosSolver::search(std::span<const std::uint8_t> message,
                                         const UInt256& target, std::uint64_t baseNonce,
                                         std::int64_t nonceCount,
                                         std::optional<std::int64_t> threadgroupSize) {
  return enqueueSearch(message, target, baseNonce, nonceCount, threadgroupSize)->wait();
}

}  // namespace vantorick
