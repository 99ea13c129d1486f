/*
 * Sets up the solver on one GPU device, works out how a dataset is split into buffers, allocates
 * those buffers and reads single elements back. Creation checks the configuration, then makes the
 * queues and buffers, and only then compiles the kernels. A height becomes a spec with table size,
 * byte count and buffer split, and that spec drives both the allocation and the choice of search
 * kernel. GPU errors are turned into solver errors on the way out. The active dataset and the work
 * metrics are shared with the searches and read under the state lock.
 */
#include "core/gpu/solver.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/gpu/device_selection.hpp"
#include "core/gpu/prefetch_task.hpp"
#include "core/pow/autolykos.hpp"
#include "kernels/kernel_library.hpp"

namespace vantorick {

// Seconds from the monotonic clock, so differences between two readings are not disturbed when the
// wall clock is set.
double systemUptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

// Room kept free beside the dataset: 512 MiB for needs below 5 GiB, a tenth of the need from there
// on. The two rules meet at 5 GiB, where a tenth is exactly 512 MiB.
constexpr std::uint64_t kHeadroomBytes = 536870912;
constexpr std::uint64_t kLargeNeedBytes = 5368709120;
constexpr std::uint64_t kConstantMBytes = 8192;

}  // namespace

// ---- construction ---------------------------------------------------------------------

std::optional<gpu::Device> MetalAutolykosSolver::systemDefaultDevice() {
  const auto devices = gpu::allDevices();
  const char* override = std::getenv("VANTORICK_DEVICE");
  const auto index = gpu::defaultDeviceIndex(
      devices, override ? std::optional<std::string>(override) : std::nullopt);
  if (!index) return std::nullopt;
  return devices[*index];
}

// The settings are checked before the device, so a bad setting is reported even when there is no
// device. The solver is built through make_shared because its completion handlers use
// weak_from_this, and initialise runs as a second step on the finished object.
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

// The slot count reads config_, not the parameter, which has been moved from by then; config_ must
// therefore stay declared ahead of buildCommandSlots_.
MetalAutolykosSolver::MetalAutolykosSolver(Private, const gpu::Device& device,
                                           SolverConfiguration configuration)
    : config_(std::move(configuration)),
      device_(device),
      buildCommandSlots_(static_cast<std::ptrdiff_t>(config_.buildPipelineDepth)),
      gate_(std::make_unique<CommandGate>()) {}

void MetalAutolykosSolver::initialise() {
  const auto cap = [](std::int64_t size) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(size, UINT32_MAX));
  };
  try {
    // Queues, M and the result buffers: any failure means the device cannot be used.
    context_ = std::make_unique<gpu::ComputeContext>(device_);
    context_->setProgramCache(config_.programCache);
    searchQueue_ = context_->makeQueue();
    constantM_ = context_->makeBuffer(kConstantMBytes, gpu::Storage::hostVisible);
    if (serialized()) {
      // In serialized mode builds and searches share one queue: buildQueue_ is a plain pointer
      // that owns nothing, and ownBuildQueue_ stays empty.
      buildQueue_ = searchQueue_.get();
    } else {
      ownBuildQueue_ = context_->makeQueue();
      buildQueue_ = ownBuildQueue_.get();
    }
    // One result and counter pair per batch that may be in flight; the counter's 8 bytes hold two
    // 32-bit counts.
    for (std::int64_t i = 0; i < config_.searchPipelineDepth; ++i) {
      searchResources_.push_back(
          {context_->makeBuffer(8 * kSearchResultSlots, gpu::Storage::hostVisible),
           context_->makeBuffer(8, gpu::Storage::hostVisible), false});
    }
    abortQueue_ = context_->makeQueue();
    searchAbort_ = std::make_shared<AbortFlag>(*context_);
    prefetchWorker_ = std::make_unique<SerialQueue>("dev.vantorick.dataset-prefetch");
    uploadConstantM(*constantM_, *searchQueue_);
  } catch (const gpu::GPUError&) {
    throw MetalSolverError::noDevice();
  }
  // Unlike the failures above, these keep their kind, so a kernel that does not build is told
  // apart from a device that cannot be used.
  try {
    const int lanes = config_.lanes > 0 ? config_.lanes : gpu::defaultLanes(device_.facts);
    context_->buildLibrary(kernelLibrarySource(), lanes);
    buildKernel_ = std::make_unique<DatasetBuildKernel>(*context_, config_.datasetKernel,
                                                        cap(config_.datasetThreadgroupSize));
    searchKernels_ = std::make_unique<SearchKernelVariants>(*context_, config_.searchKernel,
                                                            cap(config_.searchThreadgroupSize));
    // The single-buffer variant is requested now so that a compile failure surfaces at creation,
    // and its pipeline supplies the limits reported below.
    searchKernels_->forBuffers(1);
  } catch (const gpu::GPUError& error) {
    throw translate(error);
  }

  auto& search = searchKernels_->forBuffers(1).pipeline();
  info_ = deviceInfo(device_.facts);
  info_.searchPipelineMaxThreads = search.maxTotalThreadsPerThreadgroup();
  info_.buildPipelineMaxThreads = buildKernel_->pipeline().maxTotalThreadsPerThreadgroup();
  info_.searchThreadExecutionWidth = search.threadExecutionWidth();
  info_.buildThreadExecutionWidth = buildKernel_->pipeline().threadExecutionWidth();
  if (config_.workingSetBytesForTesting) {
    // The test setting can only lower the limit, not raise it.
    info_.recommendedWorkingSetBytes =
        std::min(info_.recommendedWorkingSetBytes, *config_.workingSetBytesForTesting);
  }
}

MetalAutolykosSolver::~MetalAutolykosSolver() {
  // Runs before any member is destroyed, so the cancellation still finds the worker, queues and
  // kernels in place.
  cancelPrefetch(false);
}

MetalSolverError MetalAutolykosSolver::translate(const gpu::GPUError& error) const {
  switch (error.kind()) {
    case gpu::GPUError::Kind::unavailable:
      return MetalSolverError::noDevice();
    case gpu::GPUError::Kind::allocation:
      return MetalSolverError::allocation(error.bytes(), info_.recommendedWorkingSetBytes);
    case gpu::GPUError::Kind::missingKernel:
      return MetalSolverError::functionMissing(error.description());
    case gpu::GPUError::Kind::build:
    case gpu::GPUError::Kind::failed:
      break;
  }
  return MetalSolverError::pipeline(error.description());
}

// ---- sizing ---------------------------------------------------------------------------

DatasetSpec MetalAutolykosSolver::datasetSpec(std::int64_t height,
                                              std::optional<std::int64_t> tableSize) const {
  // Heights and table sizes must both fit in 32 bits; a table also needs at least one element.
  if (height < 0 || height > 4294967295LL) throw MetalSolverError::invalidHeight(height);
  const std::int64_t n = tableSize.value_or(AutolykosV2::calcN(2, height));
  if (n < 1 || n > 4294967295LL) {
    throw AutolykosError(AutolykosError::Kind::invalidTableSize, n);
  }
  DatasetSpec spec{height, n, 32ULL * static_cast<std::uint64_t>(n),
                   SearchModuloParameters::forTableSize(static_cast<std::uint64_t>(n))};
  std::uint64_t largest = info_.maxBufferBytes;
  if (config_.maxBufferBytesForTesting) {
    largest = std::min(largest, *config_.maxBufferBytesForTesting);
  }
  // A table that fits in the largest buffer skips the split and keeps the spec's initial buffer
  // layout.
  if (spec.bytes > largest) {
    // Drivers often cap one buffer well below the device's memory: split the table at a
    // power-of-two number of elements, so that kernels find the buffer with a shift. A
    // buffer holds at least the elements of one work-item of the build.
    const std::uint64_t groupBytes = 32 * static_cast<std::uint64_t>(context_->lanes());
    if (largest < groupBytes) {
      throw MetalSolverError::bufferBelowElementGroup(n, largest, groupBytes);
    }
    const std::uint64_t elementsPerBuffer = largest / 32;
    // The shift is the largest power of two that fits. With a limit of 1,000,000,000 bytes,
    // 31,250,000 elements fit, so the shift is 24 (16,777,216 elements). A table of 67,108,864
    // elements then needs (67,108,863 >> 24) + 1 = 4 buffers. The check above keeps the argument
    // of the bit count from being zero.
    spec.bufferShift = static_cast<std::uint32_t>(63 - __builtin_clzll(elementsPerBuffer));
    spec.bufferCount = ((n - 1) >> spec.bufferShift) + 1;
    if (spec.bufferCount > static_cast<std::int64_t>(DatasetBuffers::maxBuffers)) {
      throw MetalSolverError::tooManyBuffers(n, largest, spec.bufferCount,
                                             DatasetBuffers::maxBuffers);
    }
  }
  return spec;
}

NonceSearchKernel& MetalAutolykosSolver::searchKernelFor(const DatasetSpec& spec) {
  try {
    return searchKernels_->forBuffers(static_cast<std::size_t>(spec.bufferCount));
  } catch (const gpu::GPUError& error) {
    throw translate(error);
  }
}

void MetalAutolykosSolver::checkWorkingSet(const std::vector<std::uint64_t>& sizes) const {
  std::uint64_t need = 0;
  for (const auto size : sizes) {
    // The sum saturates instead of wrapping, and a saturated need then overflows when the headroom
    // is added, so it is refused.
    if (__builtin_add_overflow(need, size, &need)) need = UINT64_MAX;
  }
  const std::uint64_t headroom = need < kLargeNeedBytes ? kHeadroomBytes : need / 10;
  std::uint64_t total = 0;
  // A need of 2 GiB requires a working set of 2.5 GiB. The error reports the need without the
  // headroom.
  if (__builtin_add_overflow(need, headroom, &total) || total > info_.recommendedWorkingSetBytes) {
    throw MetalSolverError::allocation(need, info_.recommendedWorkingSetBytes);
  }
}

// Returns every buffer of the spec or throws; on a throw the buffers made so far are released with
// the vector. `reported` is the size named in the error, which may differ from the buffer that
// failed.
std::vector<std::shared_ptr<gpu::Buffer>> MetalAutolykosSolver::allocateDataset(
    const DatasetSpec& spec, std::uint64_t reported) {
  const auto refused = [&] {
    return MetalSolverError::allocation(reported, info_.recommendedWorkingSetBytes);
  };
  std::vector<std::shared_ptr<gpu::Buffer>> buffers;
  for (std::int64_t b = 0; b < spec.bufferCount; ++b) {
    const auto bytes = 32 * static_cast<std::uint64_t>(spec.bufferEnd(b) - spec.bufferFirst(b));
    try {
      buffers.push_back(context_->makeBuffer(bytes, gpu::Storage::deviceOnly));
    } catch (const gpu::GPUError&) {
      throw refused();
    }
  }
  // Drivers that allocate lazily refuse the memory only when it is first touched: touch the
  // end of each buffer now, so that a refusal is an allocation error here and not a failed
  // build later.
  GateHold hold(*gate_, serialized());
  auto commands = buildQueue_->makeCommandBuffer("touch dataset");
  for (const auto& buffer : buffers) commands->fill(*buffer, buffer->length() - 32, 32, 0);
  commands->commit();
  commands->waitUntilCompleted();
  if (commands->error()) throw refused();
  return buffers;
}

// ---- element readback -----------------------------------------------------------------

std::vector<UInt256> MetalAutolykosSolver::datasetElements(std::span<const std::int64_t> indexes) {
  // An empty request succeeds even when no dataset is active.
  if (indexes.empty()) return {};
  std::shared_ptr<DatasetSlot> slot;
  {
    std::lock_guard lock(state_);
    slot = activeDataset_;
  }
  if (!slot) throw MetalSolverError::commandEncoding();
  // All indexes are checked before anything is allocated or encoded, so one bad index means no GPU
  // work at all.
  for (const auto index : indexes) {
    if (index < 0 || index >= slot->spec.tableSize) {
      throw AutolykosError(AutolykosError::Kind::invalidDatasetIndex, index);
    }
  }
  const std::uint64_t bytes = 32 * indexes.size();
  std::shared_ptr<gpu::Buffer> host;
  try {
    host = context_->makeBuffer(bytes, gpu::Storage::hostVisible);
  } catch (const gpu::GPUError&) {
    throw MetalSolverError::allocation(bytes, info_.recommendedWorkingSetBytes);
  }
  std::optional<std::string> failure;
  {
    GateHold hold(*gate_, serialized());
    auto commands = searchQueue_->makeCommandBuffer("datasetElements");
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const auto b = slot->spec.bufferOf(indexes[i]);
      // Turns the table index into a position inside its buffer. With 16,777,216 elements per
      // buffer, index 16,777,221 is element 5 of buffer 1, copied from byte 160.
      const auto local = static_cast<std::uint64_t>(indexes[i] - slot->spec.bufferFirst(b));
      commands->copy(*slot->buffers[static_cast<std::size_t>(b)], 32 * local, *host, 32 * i, 32);
    }
    commands->download(*host, 0, bytes);
    commands->commit();
    commands->waitUntilCompleted();
    // The error is copied out because the command buffer ends with this block; the throw then
    // happens after the gate is released.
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
  // The searches' completion handlers add to these totals under the same lock, so the copy does
  // not catch a half-made update.
  std::lock_guard lock(state_);
  return workMetrics_;
}

}  // namespace vantorick
