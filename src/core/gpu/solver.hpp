#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/common/serial_queue.hpp"
#include "core/gpu/command_gate.hpp"
#include "core/gpu/device_info.hpp"
#include "core/gpu/kernels.hpp"
#include "core/gpu/opencl/compute.hpp"
#include "core/gpu/solver_error.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/gpu/work_metrics.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick {

struct DatasetSpec {
  std::int64_t height = 0;
  std::int64_t tableSize = 0;
  std::uint64_t bytes = 0;
  SearchModuloParameters searchModulo;
  // A table larger than the device's largest buffer is split into buffers of 2^bufferShift
  // elements; 32 means one buffer.
  std::uint32_t bufferShift = 32;
  std::int64_t bufferCount = 1;

  // Elements [first, end) of buffer b.
  std::int64_t bufferFirst(std::int64_t b) const {
    return bufferShift >= 32 ? 0 : b << bufferShift;
  }
  std::int64_t bufferEnd(std::int64_t b) const {
    return bufferShift >= 32 ? tableSize
                             : std::min<std::int64_t>(tableSize, (b + 1) << bufferShift);
  }
  std::int64_t bufferOf(std::int64_t element) const {
    return bufferShift >= 32 ? 0 : element >> bufferShift;
  }
};

// One dataset, in its buffers. The times and completedElements are changed by the thread that
// builds the slot, and read under the solver's state lock once the slot is shared.
struct DatasetSlot {
  DatasetSpec spec;
  std::vector<std::shared_ptr<gpu::Buffer>> buffers;
  double buildSeconds = 0;
  double buildGPUSeconds = 0;
  std::int64_t completedElements = 0;

  DatasetBuffers view() const {
    DatasetBuffers view;
    for (const auto& buffer : buffers) view.buffers.push_back(buffer.get());
    view.shift = spec.bufferShift;
    return view;
  }
};

struct DatasetBuild {
  std::int64_t height = 0;
  std::int64_t tableSize = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double gpuSeconds = 0;
  double activationSeconds = 0;
  double prefetchWaitSeconds = 0;
  DatasetBuildSource source = DatasetBuildSource::built;

  bool waitedForPrefetch() const {
    return source == DatasetBuildSource::prefetched && prefetchWaitSeconds > 0;
  }
};

struct SearchBatch {
  std::uint64_t baseNonce = 0;
  std::int64_t nonceCount = 0;
  std::vector<std::uint64_t> candidates;  // ascending
  // Candidates found beyond the result buffer's capacity; their nonces are lost.
  std::int64_t droppedCandidates = 0;
  // Nonces left unsearched because the batch's searches were aborted. An aborted batch
  // reports no candidates: which of its nonces were searched is not known.
  std::int64_t skippedNonces = 0;
  double wallStartTime = 0;
  double wallEndTime = 0;
  double gpuSeconds = 0;
  double wallSeconds = 0;

  bool aborted() const { return skippedNonces > 0; }
  std::int64_t searchedNonces() const { return nonceCount - skippedNonces; }
};

// What abortQueuedSearches has done so far.
struct SearchAbortCounts {
  std::int64_t requests = 0;
  std::int64_t abortedBatches = 0;  // completed with nonces skipped
  std::int64_t skippedNonces = 0;
};

// One enqueued search; its result is set once, by the command's completion.
class SearchSubmission {
 public:
  SearchSubmission(std::uint64_t baseNonce, std::int64_t nonceCount)
      : baseNonce(baseNonce), nonceCount(nonceCount) {}
  const std::uint64_t baseNonce;
  const std::int64_t nonceCount;

  // Blocks until the result is present; rethrows a recorded failure. Any thread, any number
  // of times.
  SearchBatch wait();

  void complete(std::variant<SearchBatch, MetalSolverError::Failure> result);
  bool completed();

 private:
  std::mutex mutex_;  // guards result_
  std::condition_variable condition_;
  std::optional<std::variant<SearchBatch, MetalSolverError::Failure>> result_;
};

struct DatasetPrefetchStatus {
  std::int64_t height = 0;
  std::int64_t completedElements = 0;
  std::int64_t tableSize = 0;
  bool finished = false;
  std::optional<double> seconds;
  std::optional<double> gpuSeconds;
  std::optional<std::string> errorDescription;

  double progress() const {
    return tableSize <= 0 ? 0.0
                          : static_cast<double>(completedElements) / static_cast<double>(tableSize);
  }
};

// Where a foreground build stands: reported on the caller's thread after every chunk, and
// about every 50 ms while the caller waits for a background build of the same table.
struct DatasetBuildProgress {
  std::int64_t height = 0;
  std::int64_t tableSize = 0;
  std::int64_t completedElements = 0;
  // Elements already built when this call began (a resumed or adopted build).
  std::int64_t initialElements = 0;
  double seconds = 0;  // since this call began
  bool background = false;

  double fraction() const {
    return tableSize <= 0 ? 0.0
                          : static_cast<double>(completedElements) / static_cast<double>(tableSize);
  }
};
using DatasetBuildProgressHandler = std::function<void(const DatasetBuildProgress&)>;

struct SolverConfiguration {
  std::int64_t synchronousBuildChunkElements = 2097152;
  std::int64_t prefetchBuildChunkElements = 1048576;
  std::int64_t searchThreadgroupSize = 128;
  std::int64_t datasetThreadgroupSize = 256;
  std::int64_t searchPipelineDepth = 2;
  std::int64_t buildPipelineDepth = 2;
  DatasetKernel datasetKernel = DatasetKernel::u32PairInlineM;
  DatasetScheduling datasetScheduling = DatasetScheduling::overlap;
  SearchKernel searchKernel = SearchKernel::search;
  // Elements or nonces per work-item; 0 picks the device's natural width.
  int lanes = 0;
  // Tests only: a smaller largest buffer than the device's, to exercise split datasets.
  std::optional<std::uint64_t> maxBufferBytesForTesting;
  // Tests only: a smaller working set than the device's, to refuse some datasets.
  std::optional<std::uint64_t> workingSetBytesForTesting;
  // Diagnostics: called with the label of every build command as it is encoded, on the
  // encoding thread (the caller's for foreground builds, the prefetch worker's otherwise).
  // What it throws fails the build as a failed encoding would.
  std::function<void(const std::string&)> buildCommandObserver;
  // Compiled kernel programs kept across runs; none builds every program from source.
  std::shared_ptr<gpu::ProgramBinaryCache> programCache;
};

class BuildSubmission;
struct PrefetchTask;
struct ChunkPipeline;

// The GPU solver: pipelines, the active dataset, at most one background build and the work
// metrics of one device. Shared by the mining loop, GPU completion handlers (platform
// threads) and the background-build worker, which all hold it weakly: releasing the last
// owner stops a background build within one chunk.
//
// Locks, in the order they may nest: gate (taken before any other, held only while
// encoding), state_ (datasets, prefetch task, metrics), searchResourceMutex_ (result
// buffer sets). Completion handlers take state_ and searchResourceMutex_ briefly and never
// wait while holding them.
class MetalAutolykosSolver : public std::enable_shared_from_this<MetalAutolykosSolver> {
 public:
  static constexpr std::int64_t defaultSynchronousBuildChunkElements = 2097152;
  static constexpr std::int64_t defaultPrefetchBuildChunkElements = 1048576;

  // `device` is the system default, which may be absent (noDevice).
  static std::shared_ptr<MetalAutolykosSolver> create(const std::optional<gpu::Device>& device,
                                                      SolverConfiguration configuration);
  // The default device: the first of VANTORICK_DEVICE, else the first GPU, accelerator or CPU
  // device.
  static std::optional<gpu::Device> systemDefaultDevice();
  static std::vector<MetalDeviceInfo> devices() { return listDevices(); }
  ~MetalAutolykosSolver();

  const MetalDeviceInfo& info() const { return info_; }
  DatasetKernel datasetKernel() const { return config_.datasetKernel; }
  DatasetScheduling datasetScheduling() const { return config_.datasetScheduling; }
  SearchKernel searchKernel() const { return config_.searchKernel; }
  std::int64_t searchPipelineDepth() const { return config_.searchPipelineDepth; }
  std::int64_t buildPipelineDepth() const { return config_.buildPipelineDepth; }

  DatasetSpec datasetSpec(std::int64_t height, std::optional<std::int64_t> tableSize) const;
  void checkWorkingSet(const std::vector<std::uint64_t>& sizes) const;

  // A cancelled build that preserves its elements lets its commands in flight finish, unless
  // `dropInFlight` answers true when it is cancelled (a stop needs no table: waiting for
  // commands of millions of elements would delay it by many seconds).
  DatasetBuild buildDataset(std::int64_t height, std::optional<std::int64_t> tableSize,
                            bool preserveOnCancellation,
                            const std::function<bool()>& shouldContinue = {},
                            const DatasetBuildProgressHandler& progress = {},
                            const std::function<bool()>& dropInFlight = {});

  std::shared_ptr<SearchSubmission> enqueueSearch(std::span<const std::uint8_t> message,
                                                  const UInt256& target, std::uint64_t baseNonce,
                                                  std::int64_t nonceCount,
                                                  std::optional<std::int64_t> threadgroupSize);
  SearchBatch search(std::span<const std::uint8_t> message, const UInt256& target,
                     std::uint64_t baseNonce, std::int64_t nonceCount,
                     std::optional<std::int64_t> threadgroupSize);
  // Drops every search enqueued so far: the work-items that have not started skip their
  // nonces, and those batches complete aborted. Searches enqueued afterwards run normally.
  // Does not wait; any thread.
  void abortQueuedSearches();
  SearchAbortCounts searchAbortCounts();
  // Tests only: search commands enqueued from now on start once the returned gate is open.
  std::shared_ptr<gpu::HostGate> holdSearchesForTesting();

  bool prefetchDataset(std::int64_t height, std::optional<std::int64_t> tableSize);
  std::optional<DatasetPrefetchStatus> prefetchStatus();
  void cancelPrefetch(bool waitUntilFinished);

  std::vector<UInt256> datasetElements(std::span<const std::int64_t> indexes);
  // Search programs built so far for datasets split over several buffers (one per layout).
  std::size_t splitSearchProgramsBuilt() { return searchKernels_->splitProgramsBuilt(); }
  DatasetWorkMetrics datasetWorkMetrics();

  struct Private {};
  MetalAutolykosSolver(Private, const gpu::Device& device, SolverConfiguration configuration);

 private:
  struct SearchResources {
    std::shared_ptr<gpu::Buffer> results;
    std::shared_ptr<gpu::Buffer> counter;
    bool inUse = false;
  };

  // Construction (solver.cpp).
  void initialise();
  std::vector<std::shared_ptr<gpu::Buffer>> allocateDataset(const DatasetSpec& spec,
                                                            std::uint64_t reported);
  MetalSolverError translate(const gpu::GPUError& error) const;
  bool serialized() const { return config_.datasetScheduling == DatasetScheduling::serialized; }
  // The search kernel for a dataset's layout, its program built on first use.
  NonceSearchKernel& searchKernelFor(const DatasetSpec& spec);

  // Dataset builds (dataset_build.cpp).
  std::shared_ptr<BuildSubmission> encodeBuildChunk(
      const std::shared_ptr<DatasetSlot>& slot, std::int64_t start, std::int64_t count,
      const std::shared_ptr<DatasetBuildWallAccumulator>& wall,
      const std::shared_ptr<AbortFlag>& abortFlag);
  std::pair<double, double> runDatasetBuild(const std::shared_ptr<DatasetSlot>& slot,
                                            bool preserveOnCancellation,
                                            const std::function<bool()>& shouldContinue,
                                            const DatasetBuildProgressHandler& progress,
                                            const std::function<bool()>& dropInFlight);
  std::optional<std::pair<std::shared_ptr<DatasetSlot>, double>> adoptPrefetch(
      const DatasetSpec& spec, const std::function<bool()>& shouldContinue,
      const DatasetBuildProgressHandler& progress);
  std::shared_ptr<AbortFlag> makeAbortFlag();

  // Background builds (prefetch.cpp). The worker holds the solver only while it touches it.
  static void runPrefetch(const std::weak_ptr<MetalAutolykosSolver>& weak,
                          const std::shared_ptr<PrefetchTask>& task);
  void finishPrefetch(PrefetchTask& task, const std::exception_ptr& error);
  void discardPrefetch(PrefetchTask& task);  // under state_

  const SolverConfiguration config_;
  gpu::Device device_;
  MetalDeviceInfo info_;
  std::unique_ptr<gpu::ComputeContext> context_;
  std::unique_ptr<gpu::CommandQueue> searchQueue_;
  std::unique_ptr<gpu::CommandQueue> ownBuildQueue_;  // only with overlap scheduling
  gpu::CommandQueue* buildQueue_ = nullptr;
  std::unique_ptr<DatasetBuildKernel> buildKernel_;
  std::unique_ptr<SearchKernelVariants> searchKernels_;
  std::shared_ptr<gpu::Buffer> constantM_;

  std::mutex searchResourceMutex_;  // guards searchResources_[*].inUse and the three below
  // Raised by abortQueuedSearches and then replaced: each search holds the flag that was
  // current when it was enqueued.
  std::shared_ptr<AbortFlag> searchAbort_;
  std::shared_ptr<gpu::HostGate> searchHoldForTesting_;
  SearchAbortCounts searchAbortCounts_;
  // Carries the abort writes, so that they are never queued behind the searches.
  std::unique_ptr<gpu::CommandQueue> abortQueue_;
  std::condition_variable searchResourceAvailable_;
  std::vector<SearchResources> searchResources_;
  CommandIntervalUnion searchWallUnion_;
  CommandIntervalUnion searchGPUUnion_;

  std::counting_semaphore<4> buildCommandSlots_;
  std::unique_ptr<CommandGate> gate_;

  std::mutex state_;  // guards the four fields below and every PrefetchTask's flags
  std::condition_variable stateChanged_;
  std::shared_ptr<DatasetSlot> activeDataset_;
  std::shared_ptr<PrefetchTask> prefetchTask_;
  std::shared_ptr<DatasetSlot> incompleteDataset_;
  DatasetWorkMetrics workMetrics_;

  std::unique_ptr<SerialQueue> prefetchWorker_;  // "dev.vantorick.dataset-prefetch"
};

// System uptime in seconds (a monotonic clock).
double systemUptime();

}  // namespace vantorick
