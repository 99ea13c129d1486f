#include "core/gpu/solver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/pow/autolykos.hpp"
#include "kernels/kernel_library.hpp"

namespace vantorick {

double systemUptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::uint64_t kHeadroomBytes = 536870912;
constexpr std::uint64_t kLargeNeedBytes = 5368709120;

// Results cross from OpenCL's threads as plain values: the waiting thread makes the
// exception itself.
using BuildResult = std::variant<double, MetalSolverError::Failure>;

std::exception_ptr restored(const MetalSolverError::Failure& failure) {
  return std::make_exception_ptr(MetalSolverError::restore(failure));
}

bool isCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MetalSolverError& e) {
    return e.kind() == MetalSolverError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---- search submissions ---------------------------------------------------------------

SearchBatch SearchSubmission::wait() {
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
    if (result_) return;
    result_ = std::move(result);
  }
  condition_.notify_all();
}

bool SearchSubmission::completed() {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

// ---- the command gate: first come, first served ---------------------------------------

class MetalAutolykosSolver::Gate {
 public:
  void take() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return servingTicket_ == ticket; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++servingTicket_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards both tickets
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t servingTicket_ = 0;
};

// Holds the gate for a scope when scheduling is serialized.
class GateHold {
 public:
  template <typename G>
  GateHold(G* gate, bool take)
      : release_(take ? [gate] { gate->release(); } : std::function<void()>{}) {
    if (take) gate->take();
  }
  ~GateHold() {
    if (release_) release_();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  std::function<void()> release_;
};

// ---- build submissions and prefetch tasks ---------------------------------------------

struct MetalAutolykosSolver::BuildSubmission {
  std::mutex mutex;  // guards result
  std::condition_variable condition;
  std::optional<BuildResult> result;  // GPU seconds or failure
  std::int64_t elementCount = 0;

  void complete(BuildResult value) {
    {
      std::lock_guard lock(mutex);
      result = std::move(value);
    }
    condition.notify_all();
  }
  // Waits up to one poll interval; the result when present.
  std::optional<BuildResult> poll() {
    std::unique_lock lock(mutex);
    condition.wait_for(lock, kPollInterval, [this] { return result.has_value(); });
    return result;
  }
  // Waits in poll steps, asking `stop` after each empty one: the result, or nothing once
  // `stop` answers true.
  std::optional<BuildResult> awaitUnless(const std::function<bool()>& stop) {
    while (true) {
      if (auto ready = poll()) return ready;
      if (stop()) return std::nullopt;
    }
  }
  BuildResult waitForever() {
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return result.has_value(); });
    return *result;
  }
};

struct MetalAutolykosSolver::PrefetchTask {
  std::shared_ptr<DatasetSlot> slot;
  std::chrono::steady_clock::time_point started;
  // Under the solver's state lock:
  std::int64_t completedElements = 0;
  bool finished = false;
  bool cancelled = false;
  bool discarded = false;
  std::optional<std::string> failure;  // description of the error that ended the task
};

// ---- construction ---------------------------------------------------------------------

std::optional<gpu::Device> MetalAutolykosSolver::systemDefaultDevice() {
  const auto devices = gpu::allDevices();
  const char* override = std::getenv("VANTORICK_DEVICE");
  const auto index = gpu::defaultDeviceIndex(
      devices, override ? std::optional<std::string>(override) : std::nullopt);
  if (!index) return std::nullopt;
  return devices[*index];
}

std::shared_ptr<MetalAutolykosSolver> MetalAutolykosSolver::create(
    const std::optional<gpu::Device>& device, SolverConfiguration c) {
  if (c.synchronousBuildChunkElements < 1) {
    throw MetalSolverError::invalidDatasetChunkSize(c.synchronousBuildChunkElements);
  }
  if (c.prefetchBuildChunkElements < 1) {
    throw MetalSolverError::invalidDatasetChunkSize(c.prefetchBuildChunkElements);
  }
  if (c.datasetThreadgroupSize < 1) {
    throw MetalSolverError::invalidThreadgroupSize(c.datasetThreadgroupSize);
  }
  if (c.searchThreadgroupSize < 1) {
    throw MetalSolverError::invalidThreadgroupSize(c.searchThreadgroupSize);
  }
  if (c.searchPipelineDepth < 1 || c.searchPipelineDepth > 4) {
    throw MetalSolverError::invalidPipelineDepth(c.searchPipelineDepth);
  }
  if (c.buildPipelineDepth < 1 || c.buildPipelineDepth > 4) {
    throw MetalSolverError::invalidPipelineDepth(c.buildPipelineDepth);
  }
  if (!device) throw MetalSolverError::noDevice();
  auto solver = std::make_shared<MetalAutolykosSolver>(Private{}, *device, std::move(c));
  solver->initialise();
  return solver;
}

MetalAutolykosSolver::MetalAutolykosSolver(Private, const gpu::Device& device,
                                           SolverConfiguration configuration)
    : config_(std::move(configuration)),
      device_(device),
      buildCommandSlots_(static_cast<std::ptrdiff_t>(config_.buildPipelineDepth)),
      gate_(std::make_unique<Gate>()) {}

void MetalAutolykosSolver::initialise() {
  try {
    context_ = std::make_unique<gpu::ComputeContext>(device_);
    searchQueue_ = context_->makeQueue();
    if (serialized()) {
      buildQueue_ = searchQueue_.get();
    } else {
      ownBuildQueue_ = context_->makeQueue();
      buildQueue_ = ownBuildQueue_.get();
    }
    for (std::int64_t i = 0; i < config_.searchPipelineDepth; ++i) {
      searchResources_.push_back(
          {context_->makeBuffer(8 * kSearchResultSlots, gpu::Storage::hostVisible),
           context_->makeBuffer(4, gpu::Storage::hostVisible), false});
    }
  } catch (const MetalSolverError&) {
    throw;
  } catch (const Error&) {
    throw MetalSolverError::noDevice();
  }
  prefetchWorker_ = std::make_unique<SerialQueue>("dev.vantorick.dataset-prefetch");
  const int lanes = config_.lanes > 0 ? config_.lanes : gpu::defaultLanes(device_.facts);
  context_->buildLibrary(kernelLibrarySource(), lanes);
  buildKernel_ = std::make_unique<DatasetBuildKernel>(*context_, config_.datasetKernel);
  searchKernel_ = std::make_unique<NonceSearchKernel>(*context_, config_.searchKernel);
  constantM_ = makeConstantMBuffer(*context_, *searchQueue_);

  info_ = deviceInfo(device_.facts);
  info_.searchPipelineMaxThreads = searchKernel_->pipeline().maxTotalThreadsPerThreadgroup();
  info_.buildPipelineMaxThreads = buildKernel_->pipeline().maxTotalThreadsPerThreadgroup();
  info_.searchThreadExecutionWidth = searchKernel_->pipeline().threadExecutionWidth();
  info_.buildThreadExecutionWidth = buildKernel_->pipeline().threadExecutionWidth();
}

MetalAutolykosSolver::~MetalAutolykosSolver() {
  cancelPrefetch(false);
}

// ---- sizing ---------------------------------------------------------------------------

DatasetSpec MetalAutolykosSolver::datasetSpec(std::int64_t height,
                                              std::optional<std::int64_t> tableSize) const {
  if (height < 0 || height > 4294967295LL) throw MetalSolverError::invalidHeight(height);
  const std::int64_t n = tableSize.value_or(AutolykosV2::calcN(2, height));
  if (n < 1 || n > 4294967295LL) {
    throw AutolykosError(AutolykosError::Kind::invalidTableSize, n);
  }
  DatasetSpec spec{height, n, 32ULL * static_cast<std::uint64_t>(n),
                   SearchModuloParameters::forTableSize(static_cast<std::uint64_t>(n))};
  if (info_.maxBufferBytes == 0 || info_.maxBufferBytes < spec.bytes) {
    throw MetalSolverError::allocation(spec.bytes, info_.recommendedWorkingSetBytes);
  }
  return spec;
}

void MetalAutolykosSolver::checkWorkingSet(const std::vector<std::uint64_t>& sizes) const {
  std::uint64_t need = 0;
  for (const auto size : sizes) {
    if (__builtin_add_overflow(need, size, &need)) need = UINT64_MAX;
  }
  const std::uint64_t headroom = need < kLargeNeedBytes ? kHeadroomBytes : need / 10;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(need, headroom, &total) || total > info_.recommendedWorkingSetBytes) {
    throw MetalSolverError::allocation(need, info_.recommendedWorkingSetBytes);
  }
}

std::shared_ptr<gpu::Buffer> MetalAutolykosSolver::allocateDataset(std::uint64_t bytes,
                                                                   std::uint64_t reported) {
  try {
    return context_->makeBuffer(bytes, gpu::Storage::deviceOnly);
  } catch (const Error&) {
    throw MetalSolverError::allocation(reported, info_.recommendedWorkingSetBytes);
  }
}

// ---- element readback -----------------------------------------------------------------

std::vector<UInt256> MetalAutolykosSolver::datasetElements(std::span<const std::int64_t> indexes) {
  if (indexes.empty()) return {};
  std::shared_ptr<DatasetSlot> slot;
  {
    std::lock_guard lock(state_);
    slot = activeDataset_;
  }
  if (!slot) throw MetalSolverError::commandEncoding();
  for (const auto index : indexes) {
    if (index < 0 || index >= slot->spec.tableSize) {
      throw AutolykosError(AutolykosError::Kind::invalidDatasetIndex, index);
    }
  }
  const std::uint64_t bytes = 32 * indexes.size();
  std::shared_ptr<gpu::Buffer> host;
  try {
    host = context_->makeBuffer(bytes, gpu::Storage::hostVisible);
  } catch (const Error&) {
    throw MetalSolverError::allocation(bytes, info_.recommendedWorkingSetBytes);
  }
  std::optional<std::string> failure;
  {
    GateHold hold(gate_.get(), serialized());
    auto commands = searchQueue_->makeCommandBuffer("datasetElements");
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      commands->copy(*slot->buffer, 32 * static_cast<std::uint64_t>(indexes[i]), *host, 32 * i, 32);
    }
    commands->download(*host, 0, bytes);
    commands->commit();
    commands->waitUntilCompleted();
    failure = commands->error();
  }
  if (failure) throw MetalSolverError::pipeline(*failure);
  std::vector<UInt256> elements(indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    UInt256::Limbs limbs;
    std::memcpy(limbs.data(), static_cast<const std::byte*>(host->contents()) + 32 * i, 32);
    elements[i] = UInt256(limbs);
  }
  return elements;
}

DatasetWorkMetrics MetalAutolykosSolver::datasetWorkMetrics() {
  std::lock_guard lock(state_);
  return workMetrics_;
}

// ---- dataset builds -------------------------------------------------------------------

std::shared_ptr<MetalAutolykosSolver::BuildSubmission> MetalAutolykosSolver::encodeBuildChunk(
    const std::shared_ptr<DatasetSlot>& slot, std::int64_t start, std::int64_t count,
    std::shared_ptr<DatasetBuildWallAccumulator> wall, std::shared_ptr<BuildAbortFlag> abortFlag) {
  buildCommandSlots_.acquire();
  const double submitted = systemUptime();
  auto submission = std::make_shared<BuildSubmission>();
  submission->elementCount = count;
  const std::string label =
      "buildDataset[" + std::to_string(start) + "..<" + std::to_string(start + count) + "]";
  if (config_.buildCommandObserver) config_.buildCommandObserver(label);
  GateHold hold(gate_.get(), serialized());
  auto commands = buildQueue_->makeCommandBuffer(label);
  const auto threads = std::min<std::int64_t>(
      config_.datasetThreadgroupSize, buildKernel_->pipeline().maxTotalThreadsPerThreadgroup());
  buildKernel_->encode(*commands, *slot->buffer, static_cast<std::uint32_t>(slot->spec.height),
                       static_cast<std::uint32_t>(slot->spec.tableSize),
                       static_cast<std::uint32_t>(start), *constantM_, abortFlag->buffer(),
                       static_cast<std::uint64_t>(count), static_cast<std::uint32_t>(threads));
  // The handler keeps the slot and M alive until the command is done.
  commands->addCompletedHandler([weak = weak_from_this(), slot, constantM = constantM_, wall,
                                 abortFlag, submitted, submission](gpu::CommandBuffer& done) {
    const double now = systemUptime();
    const double wallSeconds = wall->addInterval(submitted, now);
    const double gpu = std::max(0.0, done.gpuEndTime() - done.gpuStartTime());
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->state_);
        self->workMetrics_.buildCommandsCompleted += 1;
        self->workMetrics_.buildCommandWallSeconds += wallSeconds;
        self->workMetrics_.buildCommandGPUSeconds += gpu;
      }
      self->buildCommandSlots_.release();
    }
    if (done.error()) {
      submission->complete(MetalSolverError::pipeline(*done.error()).failure());
    } else if (abortFlag->raised()) {
      // Its work-items may have skipped their elements: none of them counts as built.
      submission->complete(MetalSolverError::cancelled().failure());
    } else {
      submission->complete(gpu);
    }
  });
  commands->commit();
  return submission;
}

std::pair<double, double> MetalAutolykosSolver::runDatasetBuild(
    const std::shared_ptr<DatasetSlot>& slot, const std::function<bool()>& shouldContinue) {
  const auto started = std::chrono::steady_clock::now();
  auto wall = std::make_shared<DatasetBuildWallAccumulator>();
  auto abortFlag = std::make_shared<BuildAbortFlag>(*context_);
  const std::int64_t n = slot->spec.tableSize;
  std::int64_t next = slot->completedElements;
  std::deque<std::shared_ptr<BuildSubmission>> pending;
  std::exception_ptr error;
  double gpuSum = 0;
  const auto keepGoing = [&] { return !shouldContinue || shouldContinue(); };
  // Commands still in flight stop early once the flag is up.
  const auto cancelled = [&abortFlag] {
    abortFlag->raise();
    return std::make_exception_ptr(MetalSolverError::cancelled());
  };
  const auto settle = [&](const BuildResult& result) {
    if (const auto* gpu = std::get_if<double>(&result)) {
      slot->completedElements += pending.front()->elementCount;
      gpuSum += *gpu;
    } else {
      error = restored(std::get<MetalSolverError::Failure>(result));
    }
    pending.pop_front();
  };
  const auto awaitOldest = [&] {
    if (auto result = pending.front()->awaitUnless([&] { return !keepGoing(); })) {
      settle(*result);
    } else {
      error = cancelled();
    }
  };

  while (next < n && !error) {
    if (!keepGoing()) {
      error = cancelled();
      break;
    }
    bool finishedEncoding = false;
    while (static_cast<std::int64_t>(pending.size()) < config_.buildPipelineDepth && !error) {
      const std::int64_t count = std::min(n - next, config_.synchronousBuildChunkElements);
      try {
        pending.push_back(encodeBuildChunk(slot, next, count, wall, abortFlag));
      } catch (...) {
        error = std::current_exception();
        break;
      }
      next += count;
      if (next == n) {
        finishedEncoding = true;
        break;
      }
      if (!keepGoing()) error = cancelled();
    }
    if (error || finishedEncoding) break;
    awaitOldest();
  }
  // Drain: in-flight commands always finish before the slot can be reused.
  while (!pending.empty() && !error) awaitOldest();
  while (!pending.empty()) {
    const auto result = pending.front()->waitForever();
    const auto firstError = error;
    settle(result);
    if (!error) error = firstError;
  }

  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  {
    std::lock_guard lock(state_);
    if (!error) {
      workMetrics_.coldBuildsCompleted += 1;
    } else if (isCancelled(error)) {
      workMetrics_.coldBuildsCancelled += 1;
    } else {
      workMetrics_.coldBuildsFailed += 1;
    }
    workMetrics_.coldBuildWallSeconds += wallSeconds;
    workMetrics_.coldBuildGPUSeconds += gpuSum;
  }
  if (error) {
    slot->buildSeconds += wallSeconds;
    slot->buildGPUSeconds += gpuSum;
    std::rethrow_exception(error);
  }
  return {wallSeconds, gpuSum};
}

std::optional<std::pair<std::shared_ptr<DatasetSlot>, double>> MetalAutolykosSolver::adoptPrefetch(
    const DatasetSpec& spec, const std::function<bool()>& shouldContinue) {
  std::unique_lock lock(state_);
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
      while (!task->finished) {
        if (shouldContinue && !shouldContinue()) {
          task->cancelled = true;
          stateChanged_.notify_all();
          fail();
        }
        stateChanged_.wait_for(lock, kPollInterval);
      }
      waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    prefetchTask_.reset();
    if (!task->cancelled && !task->failure) {
      activeDataset_ = task->slot;
      return std::make_pair(task->slot, waited);
    }
    return std::nullopt;
  }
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
                                                const std::function<bool()>& shouldContinue) {
  const DatasetSpec spec = datasetSpec(height, tableSize);
  const auto started = std::chrono::steady_clock::now();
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
  if (auto adopted = adoptPrefetch(spec, shouldContinue)) {
    return result(*adopted->first, DatasetBuildSource::prefetched, adopted->second);
  }

  std::shared_ptr<DatasetSlot> slot;
  {
    std::unique_lock lock(state_);
    activeDataset_.reset();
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
    checkWorkingSet({spec.bytes});
    slot = std::make_shared<DatasetSlot>();
    slot->spec = spec;
    slot->buffer = allocateDataset(spec.bytes, spec.bytes);
  }
  std::pair<double, double> times;
  try {
    times = runDatasetBuild(slot, shouldContinue);
  } catch (const MetalSolverError& error) {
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
    activeDataset_ = slot;
  }
  return result(*slot, DatasetBuildSource::built, 0);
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
  if (static_cast<std::uint64_t>(nonceCount - 1) > UINT64_MAX - baseNonce) {
    throw MetalSolverError::invalidNonceRange(baseNonce, nonceCount);
  }
  if (threadgroupSize && *threadgroupSize < 1) {
    throw MetalSolverError::invalidThreadgroupSize(*threadgroupSize);
  }
  std::shared_ptr<DatasetSlot> slot;
  {
    std::lock_guard lock(state_);
    slot = activeDataset_;
  }
  if (!slot) throw MetalSolverError::commandEncoding();
  const auto messageWords = UInt256::fromBigEndian(message).limbs();

  std::size_t set = 0;
  {
    std::unique_lock lock(searchResourceMutex_);
    searchResourceAvailable_.wait(lock, [&] {
      for (set = 0; set < searchResources_.size(); ++set) {
        if (!searchResources_[set].inUse) return true;
      }
      return false;
    });
    searchResources_[set].inUse = true;
  }
  auto& resources = searchResources_[set];
  auto submission = std::make_shared<SearchSubmission>(baseNonce, nonceCount);
  const auto& pipeline = searchKernel_->pipeline();
  const auto threads = std::min<std::int64_t>(pipeline.maxTotalThreadsPerThreadgroup(),
                                              threadgroupSize.value_or(128));
  {
    GateHold hold(gate_.get(), serialized());
    auto commands = searchQueue_->makeCommandBuffer(std::string(pipeline.name()));
    std::memset(resources.counter->contents(), 0, 4);
    commands->upload(*resources.counter, 0, 4);
    searchKernel_->encode(*commands, *slot->buffer, messageWords, target.limbs(),
                          *resources.results, *resources.counter, baseNonce,
                          static_cast<std::uint32_t>(slot->spec.tableSize), slot->spec.searchModulo,
                          static_cast<std::uint64_t>(nonceCount),
                          static_cast<std::uint32_t>(threads));
    commands->download(*resources.counter, 0, 4);
    commands->download(*resources.results, 0, 8 * kSearchResultSlots);
    const double submitted = systemUptime();
    commands->addCompletedHandler([weak = weak_from_this(), slot, results = resources.results,
                                   counter = resources.counter, set, submission, submitted,
                                   baseNonce, nonceCount](gpu::CommandBuffer& done) {
      std::variant<SearchBatch, MetalSolverError::Failure> outcome;
      std::uint32_t found = 0;
      std::memcpy(&found, counter->contents(), 4);
      auto self = weak.lock();
      if (done.error()) {
        outcome = MetalSolverError::pipeline(*done.error()).failure();
      } else if (found > kSearchResultSlots) {
        outcome =
            MetalSolverError::resultOverflow(static_cast<std::int64_t>(kSearchResultSlots), found)
                .failure();
      } else {
        SearchBatch batch;
        batch.baseNonce = baseNonce;
        batch.nonceCount = nonceCount;
        const auto* slots = static_cast<const std::uint64_t*>(results->contents());
        batch.candidates.assign(slots, slots + found);
        std::sort(batch.candidates.begin(), batch.candidates.end());
        const double now = systemUptime();
        batch.wallStartTime = submitted;
        batch.wallEndTime = now;
        batch.gpuSeconds = std::max(0.0, done.gpuEndTime() - done.gpuStartTime());
        batch.wallSeconds = std::max(0.0, now - submitted);
        if (self) {
          const double wallBusy = self->searchWallUnion_.addInterval(submitted, now);
          const double gpuBusy =
              done.gpuStartTime() < done.gpuEndTime()
                  ? self->searchGPUUnion_.addInterval(done.gpuStartTime(), done.gpuEndTime())
                  : 0.0;
          std::lock_guard lock(self->state_);
          auto& m = self->workMetrics_;
          m.searchCommandsCompleted += 1;
          m.searchCommandWallSeconds += batch.wallSeconds;
          m.searchCommandGPUSeconds += batch.gpuSeconds;
          m.searchCommandWallBusySeconds += wallBusy;
          m.searchCommandGPUBusySeconds += gpuBusy;
        }
        outcome = std::move(batch);
      }
      if (self) {
        {
          std::lock_guard lock(self->searchResourceMutex_);
          self->searchResources_[set].inUse = false;
        }
        self->searchResourceAvailable_.notify_one();
      }
      submission->complete(std::move(outcome));
    });
    commands->commit();
  }
  return submission;
}

SearchBatch MetalAutolykosSolver::search(std::span<const std::uint8_t> message,
                                         const UInt256& target, std::uint64_t baseNonce,
                                         std::int64_t nonceCount,
                                         std::optional<std::int64_t> threadgroupSize) {
  return enqueueSearch(message, target, baseNonce, nonceCount, threadgroupSize)->wait();
}

// ---- background builds ----------------------------------------------------------------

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
      discardPrefetch(task);
      prefetchTask_.reset();
    }
    if (activeDataset_) activeBytes = activeDataset_->spec.bytes;
  }
  std::vector<std::uint64_t> sizes;
  if (activeBytes > 0) sizes.push_back(activeBytes);
  sizes.push_back(spec.bytes);
  checkWorkingSet(sizes);
  auto slot = std::make_shared<DatasetSlot>();
  slot->spec = spec;
  slot->buffer = allocateDataset(spec.bytes, activeBytes + spec.bytes);
  auto task = std::make_shared<PrefetchTask>();
  task->slot = slot;
  task->started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state_);
    if (prefetchTask_) return false;
    prefetchTask_ = task;
    workMetrics_.prefetchBuildsStarted += 1;
  }
  prefetchWorker_->post([weak = weak_from_this(), task] {
    if (auto self = weak.lock()) self->runPrefetch(task);
  });
  return true;
}

void MetalAutolykosSolver::runPrefetch(const std::shared_ptr<PrefetchTask>& task) {
  auto wall = std::make_shared<DatasetBuildWallAccumulator>();
  auto abortFlag = std::make_shared<BuildAbortFlag>(*context_);
  const auto& slot = task->slot;
  const std::int64_t n = slot->spec.tableSize;
  std::int64_t next = 0;
  std::deque<std::shared_ptr<BuildSubmission>> pending;
  std::exception_ptr error;
  const auto isTaskCancelled = [&] {
    std::lock_guard lock(state_);
    return task->cancelled;
  };
  // Commands still in flight stop early once the flag is up.
  const auto cancelled = [&abortFlag] {
    abortFlag->raise();
    return std::make_exception_ptr(MetalSolverError::cancelled());
  };
  const auto settle = [&](const BuildResult& result) {
    if (const auto* gpu = std::get_if<double>(&result)) {
      {
        std::lock_guard lock(state_);
        slot->buildGPUSeconds += *gpu;
        task->completedElements += pending.front()->elementCount;
      }
      stateChanged_.notify_all();
    } else if (!error) {
      error = restored(std::get<MetalSolverError::Failure>(result));
    }
    pending.pop_front();
  };
  const auto awaitOldest = [&] {
    if (auto result = pending.front()->awaitUnless(isTaskCancelled)) {
      settle(*result);
    } else {
      error = cancelled();
    }
  };
  while (next < n && !error) {
    if (isTaskCancelled()) {
      error = cancelled();
      break;
    }
    if (static_cast<std::int64_t>(pending.size()) >= config_.buildPipelineDepth) {
      awaitOldest();
      continue;
    }
    const std::int64_t count = std::min(n - next, config_.prefetchBuildChunkElements);
    try {
      pending.push_back(encodeBuildChunk(slot, next, count, wall, abortFlag));
    } catch (...) {
      error = std::current_exception();
      break;
    }
    next += count;
  }
  while (!pending.empty() && !error) awaitOldest();
  while (!pending.empty()) settle(pending.front()->waitForever());

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - task->started).count();
  {
    std::lock_guard lock(state_);
    if (!error) {
      slot->buildSeconds = elapsed;
    } else {
      task->failure = describe(error);
    }
    auto& m = workMetrics_;
    if (task->cancelled || (error && isCancelled(error))) {
      m.prefetchBuildsCancelled += 1;
    } else if (!error) {
      m.prefetchBuildsCompleted += 1;
      m.prefetchBuildWallSeconds += elapsed;
      m.prefetchBuildGPUSeconds += slot->buildGPUSeconds;
    } else {
      m.prefetchBuildsFailed += 1;
    }
    if (task->cancelled || error) {
      m.prefetchWastedWallSeconds += elapsed;
      m.prefetchWastedGPUSeconds += slot->buildGPUSeconds;
    }
    task->finished = true;
  }
  stateChanged_.notify_all();
}

void MetalAutolykosSolver::discardPrefetch(PrefetchTask& task) {
  if (!task.finished || task.failure || task.discarded) return;
  task.discarded = true;
  workMetrics_.prefetchBuildsDiscarded += 1;
  workMetrics_.prefetchWastedWallSeconds += task.slot->buildSeconds;
  workMetrics_.prefetchWastedGPUSeconds += task.slot->buildGPUSeconds;
}

std::optional<DatasetPrefetchStatus> MetalAutolykosSolver::prefetchStatus() {
  std::lock_guard lock(state_);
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
  while (prefetchTask_ && !prefetchTask_->finished) stateChanged_.wait_for(lock, kPollInterval);
}

}  // namespace vantorick
