/*
 * Provides the dataset for a height, reusing work where it can. `buildDataset` tries the active
 * slot, then a matching prefetch, then a kept partial slot, and allocates a new one last; the
 * latter two go through `runDatasetBuild`, which drives a `ChunkPipeline` with `encodeBuildChunk`
 * as its encoder. Completion handlers book the metrics and wake the pipeline. `state_` guards the
 * shared slots, the prefetch task and the metrics, and is not held while a build runs or a
 * progress handler is called.
 */
#include <algorithm>
#include <chrono>

#include "core/gpu/build_pipeline.hpp"
#include "core/gpu/prefetch_task.hpp"
#include "core/gpu/solver.hpp"

namespace vantorick {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::shared_ptr<AbortFlag> MetalAutolykosSolver::makeAbortFlag() {
  try {
    return std::make_shared<AbortFlag>(*context_);
  } catch (const gpu::GPUError& error) {
    throw translate(error);
  }
}

std::shared_ptr<BuildSubmission> MetalAutolykosSolver::encodeBuildChunk(
    const std::shared_ptr<DatasetSlot>& slot, std::int64_t start, std::int64_t count,
    const std::shared_ptr<DatasetBuildWallAccumulator>& wall,
    const std::shared_ptr<AbortFlag>& abortFlag) {
  // Taken before the gate, so that waiting for a slot does not keep other threads from encoding.
  // The completion handler gives it back.
  buildCommandSlots_.acquire();
  const double submitted = systemUptime();
  auto submission = std::make_shared<BuildSubmission>(count);
  const std::string label =
      "buildDataset[" + std::to_string(start) + "..<" + std::to_string(start + count) + "]";
  if (config_.buildCommandObserver) {
    try {
      config_.buildCommandObserver(label);
    } catch (...) {
      buildCommandSlots_.release();  // no command will complete to give it back
      throw;
    }
  }
  // Held until the function returns, which puts encoding and commit into one turn at the gate.
  GateHold hold(*gate_, serialized());
  auto commands = buildQueue_->makeCommandBuffer(label);
  // The configured size is capped at what the pipeline allows for one threadgroup.
  const auto threads = std::min<std::int64_t>(
      config_.datasetThreadgroupSize, buildKernel_->pipeline().maxTotalThreadsPerThreadgroup());
  // A chunk that crosses into the next buffer is one dispatch per buffer.
  const auto& spec = slot->spec;
  // If buffer 0 ends at element 100, the chunk 90..<120 becomes the dispatches 90..<100 on buffer
  // 0 and 100..<120 on buffer 1. Both belong to one command, so they succeed or fail together.
  for (std::int64_t from = start, end = start + count; from < end;) {
    const auto b = spec.bufferOf(from);
    const auto to = std::min(end, spec.bufferEnd(b));
    buildKernel_->encode(*commands, *slot->buffers[static_cast<std::size_t>(b)],
                         static_cast<std::uint32_t>(spec.height),
                         static_cast<std::uint32_t>(spec.tableSize),
                         static_cast<std::uint32_t>(from), *constantM_, abortFlag->buffer(),
                         static_cast<std::uint64_t>(to - from), static_cast<std::uint32_t>(threads),
                         static_cast<std::uint32_t>(spec.bufferFirst(b)));
    from = to;
  }
  // The handler keeps the slot, M and the flag alive until the command is done.
  commands->addCompletedHandler([weak = weak_from_this(), slot, constantM = constantM_, wall,
                                 abortFlag, submitted, submission](gpu::CommandBuffer& done) {
    const double wallSeconds = wall->addInterval(submitted, systemUptime());
    ChunkResult result;
    // Clamped, so that an end time before the start time cannot take seconds off the totals.
    result.gpuSeconds = std::max(0.0, done.gpuEndTime() - done.gpuStartTime());
    // A GPU error is tested first: a command that failed by itself is reported as that failure
    // even when the flag has been raised too.
    if (done.error()) {
      result.failure = MetalSolverError::pipeline(*done.error()).failure();
    } else if (abortFlag->raised()) {
      // Some of its work-items may have skipped their elements.
      result.failure = MetalSolverError::cancelled().failure();
    }
    // The handler holds the solver weakly, as it may run after the solver is gone. The metrics are
    // skipped then, but the submission is completed either way, or its waiter would never wake.
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->state_);
        self->workMetrics_.buildCommandsCompleted += 1;
        self->workMetrics_.buildCommandWallSeconds += wallSeconds;
        self->workMetrics_.buildCommandGPUSeconds += result.gpuSeconds;
      }
      // Released before `complete`, so that a thread woken by the result can find the slot free
      // for its next chunk.
      self->buildCommandSlots_.release();
    }
    submission->complete(std::move(result));
  });
  // Comes after the handler is added, since the command may finish as soon as it is committed.
  commands->commit();
  return submission;
}

std::pair<double, double> MetalAutolykosSolver::runDatasetBuild(
    const std::shared_ptr<DatasetSlot>& slot, bool preserveOnCancellation,
    const std::function<bool()>& shouldContinue, const DatasetBuildProgressHandler& progress,
    const std::function<bool()>& dropInFlight) {
  const auto started = std::chrono::steady_clock::now();
  // Lets the receiver of the reports tell elements kept from an earlier, cancelled run from those
  // built in this one.
  const std::int64_t initialElements = slot->completedElements;
  auto wall = std::make_shared<DatasetBuildWallAccumulator>();
  // New for each run: raising it affects this run's commands, not those of a later one that
  // resumes the slot.
  auto abortFlag = makeAbortFlag();
  double gpuSum = 0;

  ChunkPipeline pipeline;
  pipeline.depth = config_.buildPipelineDepth;
  pipeline.chunkElements = config_.synchronousBuildChunkElements;
  pipeline.laterFailureReplacesError = true;
  pipeline.pollInterval = kPollInterval;
  pipeline.encode = [&](std::int64_t start, std::int64_t count) {
    try {
      return encodeBuildChunk(slot, start, count, wall, abortFlag);
    } catch (const gpu::GPUError& error) {
      // `buildDataset` catches only `MetalSolverError`, so GPU errors are converted before the
      // pipeline stores them.
      throw translate(error);
    }
  };
  // An empty `shouldContinue` means that the build cannot be cancelled by its caller.
  pipeline.shouldStop = [&] { return shouldContinue && !shouldContinue(); };
  // A preserving build lets its commands in flight finish, so that their elements are kept;
  // any other build, or one whose caller wants no more of it, has them skip their work.
  pipeline.onCancel = [&] {
    if (!preserveOnCancellation || (dropInFlight && dropInFlight())) abortFlag->raise();
  };
  pipeline.chunkDone = [&](std::int64_t elements, double gpu) {
    // Runs on the building thread, on a slot that is not published yet, so it needs no lock. The
    // pipeline settles commands in order, which lets a plain sum serve as the place to resume
    // from.
    slot->completedElements += elements;
    gpuSum += gpu;
    if (progress && elements > 0) {
      DatasetBuildProgress report;
      report.height = slot->spec.height;
      report.tableSize = slot->spec.tableSize;
      report.completedElements = slot->completedElements;
      report.initialElements = initialElements;
      report.seconds = secondsSince(started);
      progress(report);
    }
  };
  // Starts where the slot left off: with 400 of 1000 elements kept, only 400..<1000 are encoded.
  const auto error = pipeline.run(slot->completedElements, slot->spec.tableSize);

  const double wallSeconds = secondsSince(started);
  {
    std::lock_guard lock(state_);
    if (!error) {
      workMetrics_.coldBuildsCompleted += 1;
    } else if (isCancellation(error)) {
      workMetrics_.coldBuildsCancelled += 1;
    } else {
      workMetrics_.coldBuildsFailed += 1;
    }
    workMetrics_.coldBuildWallSeconds += wallSeconds;
    workMetrics_.coldBuildGPUSeconds += gpuSum;
  }
  // An error leaves no return value, so the slot's totals are updated here; on success
  // `buildDataset` adds the returned pair instead. A build cancelled after 2 s and resumed for 3 s
  // thus ends with `buildSeconds` 5, each run counted once.
  if (error) {
    slot->buildSeconds += wallSeconds;
    slot->buildGPUSeconds += gpuSum;
    std::rethrow_exception(error);
  }
  return {wallSeconds, gpuSum};
}

// Returns the adopted slot and the seconds spent waiting for it. Nothing is returned when there is
// no prefetch, when it failed or was cancelled, or when it is for another dataset; the caller then
// builds by itself. A caller that gives up while waiting leaves by a cancellation error.
std::optional<std::pair<std::shared_ptr<DatasetSlot>, double>> MetalAutolykosSolver::adoptPrefetch(
    const DatasetSpec& spec, const std::function<bool()>& shouldContinue,
    const DatasetBuildProgressHandler& progress) {
  std::unique_lock lock(state_);
  // The local copy keeps the task alive while the lock is let go below, even if `prefetchTask_` is
  // cleared meanwhile.
  auto task = prefetchTask_;
  if (!task) return std::nullopt;
  const auto fail = [&] {
    lock.unlock();
    throw MetalSolverError::cancelled();
  };
  if (task->slot->spec.height == spec.height && task->slot->spec.tableSize == spec.tableSize) {
    const auto started = std::chrono::steady_clock::now();
    double waited = 0;
    if (!task->finished) {
      DatasetBuildProgress report;
      report.height = spec.height;
      report.tableSize = spec.tableSize;
      report.initialElements = task->completedElements;
      report.background = true;
      while (!task->finished) {
        if (shouldContinue && !shouldContinue()) {
          // The task stays in `prefetchTask_`, so a later call still finds it, waits for its end
          // and then drops it.
          task->cancelled = true;
          stateChanged_.notify_all();
          fail();
        }
        // The wait is timed, so `shouldContinue` is asked again about every 50 ms even when
        // nothing is notified.
        stateChanged_.wait_for(lock, kPollInterval);
        // Reports go out only when the count has grown since the last one; several wake-ups at the
        // same count give a single report.
        if (progress && !task->finished && task->completedElements > report.completedElements) {
          // The handler runs without the lock: it may well ask for the prefetch status.
          report.completedElements = task->completedElements;
          report.seconds = secondsSince(started);
          lock.unlock();
          progress(report);
          lock.lock();
        }
      }
      waited = secondsSince(started);
    }
    prefetchTask_.reset();
    // A finished task is not enough: one that was cancelled or failed may have an incomplete slot.
    if (!task->cancelled && !task->failure) {
      activeDataset_ = task->slot;
      return std::make_pair(task->slot, waited);
    }
    return std::nullopt;
  }
  // The prefetch is for another dataset. If it still runs, it is told to stop, and its end is
  // awaited, so that the caller does not allocate its own buffers beside it.
  if (task->finished) {
    discardPrefetch(*task);
  } else {
    task->cancelled = true;
  }
  stateChanged_.notify_all();
  while (!task->finished) {
    if (shouldContinue && !shouldContinue()) fail();
    stateChanged_.wait_for(lock, kPollInterval);
  }
  prefetchTask_.reset();
  return std::nullopt;
}

DatasetBuild MetalAutolykosSolver::buildDataset(std::int64_t height,
                                                std::optional<std::int64_t> tableSize,
                                                bool preserveOnCancellation,
                                                const std::function<bool()>& shouldContinue,
                                                const DatasetBuildProgressHandler& progress,
                                                const std::function<bool()>& dropInFlight) {
  const DatasetSpec spec = datasetSpec(height, tableSize);
  // The search program of a new layout is built before any work, so that its failure is
  // not a failed search later; a layout already in use finds it built.
  searchKernelFor(spec);
  const auto started = std::chrono::steady_clock::now();
  // The build times come from the slot and cover all of its runs, also when it is served from the
  // cache; `activationSeconds` covers this call alone.
  const auto result = [&](const DatasetSlot& slot, DatasetBuildSource source, double waited) {
    DatasetBuild build;
    build.height = height;
    build.tableSize = spec.tableSize;
    build.bytes = spec.bytes;
    build.seconds = slot.buildSeconds;
    build.gpuSeconds = slot.buildGPUSeconds;
    build.prefetchWaitSeconds = waited;
    build.source = source;
    build.activationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return build;
  };
  {
    std::lock_guard lock(state_);
    if (activeDataset_ && activeDataset_->spec.height == spec.height &&
        activeDataset_->spec.tableSize == spec.tableSize) {
      return result(*activeDataset_, DatasetBuildSource::cached, 0);
    }
  }
  if (auto adopted = adoptPrefetch(spec, shouldContinue, progress)) {
    return result(*adopted->first, DatasetBuildSource::prefetched, adopted->second);
  }

  std::shared_ptr<DatasetSlot> slot;
  {
    std::unique_lock lock(state_);
    // Let go before new buffers are allocated, so that this reference does not keep two datasets
    // in memory. A build that fails or is cancelled therefore leaves no active dataset behind.
    activeDataset_.reset();
    // A partial slot is resumed only for the same height and table size, and only by a preserving
    // caller; otherwise it is dropped here, before the allocation.
    if (preserveOnCancellation && incompleteDataset_ &&
        incompleteDataset_->spec.height == spec.height &&
        incompleteDataset_->spec.tableSize == spec.tableSize) {
      slot = std::move(incompleteDataset_);
      workMetrics_.coldBuildsResumed += 1;
      workMetrics_.coldBuildResumedElements += static_cast<std::uint64_t>(slot->completedElements);
    } else {
      incompleteDataset_.reset();
    }
  }
  if (!slot) {
    // Needed for a new slot only; a resumed one already has its buffers.
    checkWorkingSet({spec.bytes});
    slot = std::make_shared<DatasetSlot>();
    slot->spec = spec;
    slot->buffers = allocateDataset(spec, spec.bytes);
  }
  std::pair<double, double> times;
  try {
    times = runDatasetBuild(slot, preserveOnCancellation, shouldContinue, progress, dropInFlight);
  } catch (const MetalSolverError& error) {
    // Kept only after a cancellation with some elements done. After other failures the slot is not
    // stored, and the next build starts from zero.
    if (error.kind() == MetalSolverError::Kind::cancelled && preserveOnCancellation &&
        slot->completedElements > 0) {
      std::lock_guard lock(state_);
      incompleteDataset_ = slot;
    }
    throw;
  }
  slot->buildSeconds += times.first;
  slot->buildGPUSeconds += times.second;
  {
    std::lock_guard lock(state_);
    // Published only once all elements are built, so a partial dataset never becomes the active
    // one by this path.
    activeDataset_ = slot;
  }
  return result(*slot, DatasetBuildSource::built, 0);
}

}  // namespace vantorick
