/*
 * Runs one device's share of the benchmark on its own thread. After create has made the solver and
 * the statistics store, run builds the first dataset, warms up, meets the other devices at a
 * barrier and keeps a queue of search batches filled until the deadline. Finished batches pass a
 * nonce continuity check, then go into a window whose totals reach the store, and their candidates
 * are checked again. Height changes happen only with the queue empty. Failures are kept for the
 * owner, which must look at failed() after create, because run uses the solver and store without
 * checking them.
 */
#include "cli/benchmark_device.hpp"

#include <string_view>
#include <thread>

#include "cli/solver_tuning_backend.hpp"
#include "core/gpu/build_pipeline.hpp"
#include "core/pow/blake2b256.hpp"
#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

using Clock = std::chrono::steady_clock;
// The last height that fits 32 bits; changeHeight starts no prefetch beyond it.
constexpr std::int64_t kUInt32Max = 4294967295;

// Thrown within loop and finish, and caught by run, so the owner meets it only through rethrow().
class BenchmarkError : public Error {
 public:
  using Error::Error;
};

// Without a status all four fields are cleared, so figures of an earlier prefetch don't linger in
// the snapshot.
void applyPrefetchStatus(MinerSnapshot& snapshot,
                         const std::optional<DatasetPrefetchStatus>& status) {
  if (!status) {
    snapshot.prefetchHeight.reset();
    snapshot.prefetchBuildSeconds.reset();
    snapshot.prefetchError.reset();
    snapshot.prefetchProgress = 0;
    return;
  }
  snapshot.prefetchHeight = status->height;
  snapshot.prefetchProgress = status->progress();
  snapshot.prefetchBuildSeconds = status->seconds;
  snapshot.prefetchError = status->errorDescription;
}

}  // namespace

std::array<std::uint8_t, 32> benchmarkMessage() {
  static constexpr std::string_view seed = "vantorick-autolykos-v2-benchmark";
  return Blake2b256::hash(
      std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

// About one random hash in 65,536 falls below this target. The static is initialized once even
// when several device threads ask for it at the same time.
const UInt256& benchmarkVerificationTarget() {
  // The top 16 bits clear, every other bit set.
  static const UInt256 target(UInt256::Limbs{0x0000FFFFu, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
  return target;
}

// Settings and thermal source are held by reference and must outlive the device. name_ reads
// device_ and config_ reads tuning_, so those members must stay declared in that order. All three
// nonce positions start at firstNonce, so an empty range means nothing was searched.
BenchmarkDevice::BenchmarkDevice(std::size_t index, std::optional<gpu::Device> device,
                                 const BenchmarkSettings& settings, CLITuningResolution tuning,
                                 const BenchmarkThermalSource& thermal, std::uint64_t firstNonce)
    : index_(index),
      device_(std::move(device)),
      name_(device_ ? device_->facts.name : std::string()),
      settings_(settings),
      tuning_(std::move(tuning)),
      thermal_(thermal),
      config_(tuning_.resolved.configuration),
      message_(benchmarkMessage()),
      offset_(firstNonce),
      firstSearched_(firstNonce),
      endSearched_(firstNonce) {}

void BenchmarkDevice::create(const BenchmarkSolverFactory& factory) {
  try {
    solver_ =
        factory(device_ ? device_ : MetalAutolykosSolver::systemDefaultDevice(),
                solverConfiguration(config_, {settings_.datasetKernel, settings_.datasetScheduling,
                                              settings_.searchKernel}));
    // Needs the solver's info, hence the order. If the factory throws, store_ stays null and
    // failed() is what keeps refresh away from it.
    store_ = std::make_shared<StatisticsStore>(
        MinerMode::benchmark, std::string(text(settings_.profile)), nlohmann::json(solver_->info()),
        tuning_.mode, nlohmann::json(tuning_.resolved));
  } catch (...) {
    fail(std::current_exception());
  }
}

void BenchmarkDevice::fail(std::exception_ptr error) {
  error_ = error;
  errorText_ = describeFailure(error);
  // Set last: a thread that sees this flag as true also sees the finished error and its text.
  failed_ = true;
}

void BenchmarkDevice::run(std::barrier<>& start, const BenchmarkDeviceHooks& hooks) {
  hooks_ = &hooks;
  try {
    activate(settings_.height);
    warmUp();
    if (settings_.prebuild == "on") startPrefetch(settings_.height + 1);
  } catch (...) {
    fail(std::current_exception());
    // Counts as this device's arrival and takes it out of the barrier, so the others don't wait
    // for it forever.
    start.arrive_and_drop();
    return;
  }
  // The timed searches of every device overlap: none starts while another still builds.
  start.arrive_and_wait();
  try {
    loop();
    finish();
  } catch (...) {
    fail(std::current_exception());
  }
  if (failed()) {
    // Nothing here may replace the first error with another.
    try {
      solver_->cancelPrefetch(true);
      store_->updateDatasetWork(solver_->datasetWorkMetrics());
    } catch (const std::exception&) {
    }
  }
}

// Safe to call after a failed create, because the check comes before any use of the solver or the
// store.
void BenchmarkDevice::refresh() {
  if (failed()) return;
  const auto status = solver_->prefetchStatus();
  store_->updateDatasetWork(solver_->datasetWorkMetrics());
  store_->update([&status](MinerSnapshot& s) { applyPrefetchStatus(s, status); });
}

void BenchmarkDevice::setState(MinerState state) {
  store_->update([state](MinerSnapshot& s) { s.state = state; });
}

void BenchmarkDevice::activate(std::int64_t height) {
  setState(MinerState::buildingDataset);
  const DatasetBuild build =
      solver_->buildDataset(height, settings_.tableSize, false, {}, hooks_->buildProgress);
  const DatasetActivation activation = datasetActivation(build);
  store_->recordDatasetActivation(activation);
  store_->updateDatasetWork(solver_->datasetWorkMetrics());
  setState(MinerState::searching);
  hooks_->activated(activation);
  hooks_->write("dataset_completed", datasetActivationFields(build, height));
  // verify checks candidates against this height and table size, so no batch of the previous
  // dataset may still be in flight here.
  height_ = height;
  tableSize_ = build.tableSize;
}

// The first use of a search kernel may compile it (PoCL builds per work-group size at the
// first launch): one small search, untimed, so that the timed rate holds no compilation.
void BenchmarkDevice::warmUp() {
  const auto started = Clock::now();
  // A configured batch of 1,000 nonces stays at 1,000; one of 1,000,000 is cut to 4,096.
  const std::int64_t nonces = std::min<std::int64_t>(config_.batchNonces, 4096);
  // Its nonces are the first batch's too: the timed search covers them again.
  solver_->search(message_, benchmarkVerificationTarget(), offset_, nonces,
                  config_.searchThreadgroupSize);
  warmUpSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
}

void BenchmarkDevice::startPrefetch(std::int64_t height) {
  solver_->prefetchDataset(height, settings_.tableSize);
  hooks_->write("dataset_prefetch_started", {{"height", numberText(height)}});
}

void BenchmarkDevice::record(const BatchWindowRecord& record) {
  store_->recordBatch(record.nonces, record.gpuSeconds, record.wallSeconds, record.windowSeconds,
                      std::nullopt, MiningRecipient::user);
}

// Tops the queue up to the pipeline depth, but starts no new round once the limit has passed. The
// queue then drains, which is how loop reaches a height change or the end.
void BenchmarkDevice::fill(Clock::time_point limit) {
  while (static_cast<std::int64_t>(inFlight_.size()) < config_.searchPipelineDepth &&
         Clock::now() < limit) {
    if (settings_.profile == PerformanceProfile::efficiency) {
      // As in mining: pause, then search on. Skipping the batch instead would end a hot
      // run with no work at all.
      const ThermalState thermal = thermal_();
      if (thermal == ThermalState::critical || thermal == ThermalState::serious) {
        ++thermalPauses_;
        std::this_thread::sleep_for(thermal == ThermalState::critical
                                        ? std::chrono::milliseconds(2000)
                                        : std::chrono::milliseconds(250));
      }
    }
    std::int64_t batch = config_.batchNonces;
    const auto status = solver_->prefetchStatus();
    // While a prefetch is still running, the smaller of the two batch sizes is used, so a large
    // prebuild size never raises the normal one.
    if (status && !status->finished) batch = std::min(config_.prebuildBatchNonces, batch);
    inFlight_.push_back(solver_->enqueueSearch(message_, benchmarkVerificationTarget(), offset_,
                                               batch, config_.searchThreadgroupSize));
    // The next batch begins exactly where this one ends, as searched demands: base 1,000 with
    // 4,096 nonces is followed by base 5,096.
    offset_ += static_cast<std::uint64_t>(batch);
  }
}

void BenchmarkDevice::countDropped(const SearchBatch& batch) {
  if (batch.droppedCandidates <= 0) return;
  store_->recordDroppedCandidates(batch.droppedCandidates);
  // Only the first loss writes an event; later ones just add to the totals. The test must
  // therefore come before dropped_ grows.
  if (dropped_ == 0) {
    hooks_->write("candidates_dropped",
                  {{"height", numberText(height_)},
                   {"base_nonce", numberText(batch.baseNonce)},
                   {"nonce_count", numberText(batch.nonceCount)},
                   {"kept", numberText(static_cast<std::int64_t>(batch.candidates.size()))},
                   {"dropped", numberText(batch.droppedCandidates)}});
  }
  dropped_ += batch.droppedCandidates;
}

void BenchmarkDevice::verify(const SearchBatch& batch) {
  for (const std::uint64_t nonce : batch.candidates) {
    if (check_(message_, nonce, height_, tableSize_, benchmarkVerificationTarget()).confirmed) {
      ++verified_;
    } else {
      ++rejected_;
      store_->recordRejectedCandidate();
    }
  }
}

void BenchmarkDevice::searched(const SearchBatch& batch) {
  // Batches complete in the order they were enqueued, each right after the one before.
  if (batch.baseNonce != endSearched_) {
    throw BenchmarkError("a search batch left a gap in the device's nonce range");
  }
  // Moves only after the check above, so endNonce() never covers a gap.
  endSearched_ = batch.baseNonce + static_cast<std::uint64_t>(batch.nonceCount);
}

// Called with no batch in flight. The window is flushed first, so that batches of the old height
// aren't mixed with those after the rebuild.
void BenchmarkDevice::changeHeight() {
  if (!window_.empty()) record(window_.flush());
  activate(height_ + 1);
  if (height_ < kUInt32Max) startPrefetch(height_ + 1);
  // Counts from the planned time, not from now, so builds don't shift the schedule. With a 10 s
  // interval, changes fall due at 10, 20 and 30 s; if the first build ends at 25 s, the next
  // change follows at once.
  nextHeightChange_ = saturatingAdd(nextHeightChange_, settings_.heightIntervalSeconds);
}

void BenchmarkDevice::loop() {
  const auto start = Clock::now();
  const auto deadline = saturatingAdd(start, settings_.durationSeconds);
  nextHeightChange_ = settings_.intervalActive()
                          ? saturatingAdd(start, settings_.heightIntervalSeconds)
                          : Clock::time_point::max();
  for (;;) {
    if (Clock::now() >= deadline && inFlight_.empty()) return;
    fill(std::min(deadline, nextHeightChange_));
    // An empty queue after fill means the limit has passed: either the run is over or a height
    // change is due. A change due at or after the deadline is not made.
    if (inFlight_.empty()) {
      if (!settings_.intervalActive()) return;
      const auto now = Clock::now();
      if (now < nextHeightChange_ || now >= deadline) return;
      changeHeight();
      continue;
    }
    const auto submission = inFlight_.front();
    inFlight_.pop_front();
    // Batches still in flight at the deadline are waited for and counted.
    const SearchBatch batch = submission->wait();
    searched(batch);
    // Refills the freed slot before the candidate checks below, so the device has work while this
    // thread is busy with them.
    fill(std::min(deadline, nextHeightChange_));
    const auto flushed = window_.add(batch, false);
    countDropped(batch);
    verify(batch);
    if (!flushed) continue;
    record(*flushed);
    hooks_->recorded();
  }
}

void BenchmarkDevice::finish() {
  // The last, partly filled window must be recorded before the nonce count is tested below, or a
  // short run could look empty.
  if (!window_.empty()) record(window_.flush());
  solver_->cancelPrefetch(true);
  store_->updateDatasetWork(solver_->datasetWorkMetrics());
  if (store_->refresh().nonces == 0) {
    // Never a rate of nothing reported as a result.
    throw BenchmarkError("the benchmark searched no nonces, so it has no rate to report");
  }
  setState(MinerState::stopped);
}

}  // namespace vantorick
