/*
 * Builds a dataset on a worker before it is needed, one chunk at a time, while the active one
 * stays in use. prefetchDataset installs a PrefetchTask and posts runPrefetch, which drives a
 * ChunkPipeline and hands the outcome to finishPrefetch. The task's progress and the work metrics
 * are guarded by state_, and stateChanged_ is notified as they change. Cancelling only sets a
 * flag, which the running build notices when it next asks whether to stop.
 */
#include <chrono>

#include "core/gpu/build_pipeline.hpp"
#include "core/gpu/prefetch_task.hpp"
#include "core/gpu/solver.hpp"

namespace vantorick {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

// Returns true only when a new build was posted. False means that the dataset is active, that a
// task for it already exists, or that a build for another one was in the way; that build is only
// told to stop, so the caller has to ask again after it has ended.
bool MetalAutolykosSolver::prefetchDataset(std::int64_t height,
                                           std::optional<std::int64_t> tableSize) {
  const DatasetSpec spec = datasetSpec(height, tableSize);
  std::uint64_t activeBytes = 0;
  {
    std::lock_guard lock(state_);
    incompleteDataset_.reset();
    if (activeDataset_ && activeDataset_->spec.height == spec.height &&
        activeDataset_->spec.tableSize == spec.tableSize) {
      return false;
    }
    if (prefetchTask_) {
      auto& task = *prefetchTask_;
      if (task.slot->spec.height == spec.height && task.slot->spec.tableSize == spec.tableSize &&
          !task.cancelled) {
        return false;
      }
      if (!task.finished) {
        task.cancelled = true;
        stateChanged_.notify_all();
        return false;
      }
      // The old task has ended, so its build time is booked as waste before the slot is given up.
      discardPrefetch(task);
      prefetchTask_.reset();
    }
    if (activeDataset_) activeBytes = activeDataset_->spec.bytes;
  }
  std::vector<std::uint64_t> sizes;
  // The active dataset stays allocated during the build, so both sizes must fit together.
  if (activeBytes > 0) sizes.push_back(activeBytes);
  sizes.push_back(spec.bytes);
  checkWorkingSet(sizes);
  auto task = std::make_shared<PrefetchTask>();
  task->slot = std::make_shared<DatasetSlot>();
  task->slot->spec = spec;
  task->slot->buffer = allocateDataset(spec.bytes, activeBytes + spec.bytes);
  task->abortFlag = makeAbortFlag();
  task->started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state_);
    // The lock was released for the allocation, so another call may have installed its task
    // meanwhile. That one stays, and the buffer made here goes with the local task.
    if (prefetchTask_) return false;
    prefetchTask_ = task;
    workMetrics_.prefetchBuildsStarted += 1;
  }
  // The job holds the solver weakly, so a queued build does not keep it alive, but shares the task
  // and thereby the buffer.
  prefetchWorker_->post([weak = weak_from_this(), task] { runPrefetch(weak, task); });
  return true;
}

void MetalAutolykosSolver::runPrefetch(const std::weak_ptr<MetalAutolykosSolver>& weak,
                                       const std::shared_ptr<PrefetchTask>& task) {
  // Every step takes its own short-lived reference: once the last owner lets go, the next
  // step finds the solver gone and the build stops.
  std::int64_t buildPipelineDepth = 0, chunkElements = 0;
  {
    const auto self = weak.lock();
    if (!self) return;
    buildPipelineDepth = self->config_.buildPipelineDepth;
    chunkElements = self->config_.prefetchBuildChunkElements;
  }
  const auto& slot = task->slot;
  auto wall = std::make_shared<DatasetBuildWallAccumulator>();

  ChunkPipeline pipeline;
  pipeline.depth = buildPipelineDepth;
  pipeline.chunkElements = chunkElements;
  pipeline.laterFailureReplacesError = false;
  pipeline.pollInterval = kPollInterval;
  // The callbacks capture locals by reference, which holds because the pipeline runs within this
  // call.
  pipeline.encode = [&](std::int64_t start, std::int64_t count) {
    const auto self = weak.lock();
    if (!self) throw MetalSolverError::cancelled();
    try {
      return self->encodeBuildChunk(slot, start, count, wall, task->abortFlag);
    } catch (const gpu::GPUError& error) {
      throw self->translate(error);
    }
  };
  pipeline.shouldStop = [&] {
    const auto self = weak.lock();
    if (!self) return true;
    std::lock_guard lock(self->state_);
    return task->cancelled;
  };
  // Chunks are encoded with this same flag, so raising it concerns those already submitted too.
  pipeline.onCancel = [&] { task->abortFlag->raise(); };
  pipeline.chunkDone = [&](std::int64_t elements, double gpu) {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->state_);
      slot->buildGPUSeconds += gpu;
      task->completedElements += elements;
    }
    self->stateChanged_.notify_all();
  };
  std::exception_ptr error;
  try {
    // A failure can be returned or thrown; both end up in the same variable for finishPrefetch.
    error = pipeline.run(0, slot->spec.tableSize);
  } catch (...) {
    error = std::current_exception();
  }
  if (const auto self = weak.lock()) self->finishPrefetch(*task, error);
}

void MetalAutolykosSolver::finishPrefetch(PrefetchTask& task, const std::exception_ptr& error) {
  const auto& slot = task.slot;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - task.started).count();
  {
    std::lock_guard lock(state_);
    if (!error) {
      slot->buildSeconds = elapsed;
    } else {
      task.failure = describeFailure(error);
    }
    auto& m = workMetrics_;
    // Each build lands in exactly one counter, and cancellation comes first: a build that
    // completes its last chunk after being cancelled still counts as cancelled, and its time as
    // wasted.
    if (task.cancelled || (error && isCancellation(error))) {
      m.prefetchBuildsCancelled += 1;
    } else if (!error) {
      m.prefetchBuildsCompleted += 1;
      m.prefetchBuildWallSeconds += elapsed;
      m.prefetchBuildGPUSeconds += slot->buildGPUSeconds;
    } else {
      m.prefetchBuildsFailed += 1;
    }
    if (task.cancelled || error) {
      m.prefetchWastedWallSeconds += elapsed;
      m.prefetchWastedGPUSeconds += slot->buildGPUSeconds;
    }
    // Set under the same lock as the failure and timings, so whoever sees a finished task also
    // sees its result.
    task.finished = true;
  }
  stateChanged_.notify_all();
}

// Call with state_ held. Failed builds are left out because finishPrefetch has already booked
// their time as wasted, and the discarded mark keeps a second call from counting twice.
void MetalAutolykosSolver::discardPrefetch(PrefetchTask& task) {
  if (!task.finished || task.failure || task.discarded) return;
  task.discarded = true;
  workMetrics_.prefetchBuildsDiscarded += 1;
  workMetrics_.prefetchWastedWallSeconds += task.slot->buildSeconds;
  workMetrics_.prefetchWastedGPUSeconds += task.slot->buildGPUSeconds;
}

std::optional<DatasetPrefetchStatus> MetalAutolykosSolver::prefetchStatus() {
  std::lock_guard lock(state_);
  // A cancelled task is reported as no prefetch at all, even while its build is still winding
  // down.
  if (!prefetchTask_ || prefetchTask_->cancelled) return std::nullopt;
  const auto& task = *prefetchTask_;
  DatasetPrefetchStatus status;
  status.height = task.slot->spec.height;
  status.completedElements = task.completedElements;
  status.tableSize = task.slot->spec.tableSize;
  status.finished = task.finished;
  if (task.failure) {
    status.errorDescription = task.failure;
  } else if (task.finished) {
    status.seconds = task.slot->buildSeconds;
    status.gpuSeconds = task.slot->buildGPUSeconds;
  }
  return status;
}

void MetalAutolykosSolver::cancelPrefetch(bool waitUntilFinished) {
  std::unique_lock lock(state_);
  if (prefetchTask_) {
    if (prefetchTask_->finished) {
      discardPrefetch(*prefetchTask_);
    } else {
      prefetchTask_->cancelled = true;
    }
    stateChanged_.notify_all();
  }
  if (!waitUntilFinished) return;
  // Waiting releases the lock, which finishPrefetch needs to mark the task finished. The task is
  // read afresh each round, at the latest after the poll interval.
  while (prefetchTask_ && !prefetchTask_->finished) {
    stateChanged_.wait_for(lock, kPollInterval);
  }
}

}  // namespace vantorick
