/*
 * Scores a GPU configuration by running real work on a solver created for that one measurement.
 * Each measurement starts with a dataset build; apart from the prefetch kind, it then compares GPU
 * results with the CPU reference and fails if they differ. The score is a rate per second, or a
 * weighted mean of two rates when search and background build run together. Timed searches advance
 * the nonce counter that the request points to, so later measurements sharing it continue from
 * there. Safety checks between steps stop the work by throwing, and a guard object settles
 * outstanding work on the way out.
 */
#include "cli/solver_tuning_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "cli/live_autotuner.hpp"
#include "core/gpu/solver.hpp"
#include "core/nonce/nonce_bytes.hpp"
#include "core/pow/autolykos.hpp"
#include "core/pow/blake2b256.hpp"

namespace vantorick {
namespace {

// Floor for measured durations, so that a zero time never becomes a zero divisor.
constexpr double kSmallestPositive = std::numeric_limits<double>::denorm_min();
constexpr std::chrono::milliseconds kPrefetchPollInterval{5};
constexpr std::uint64_t kConsensusNonce = 42;

using Solver = MetalAutolykosSolver;
using Submissions = std::deque<std::shared_ptr<SearchSubmission>>;

Blake2b256::Digest messageOf(std::string_view text) {
  return Blake2b256::hash(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

double uptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A build whose cancellation by the safety check rethrows the check's own error.
DatasetBuild checkedBuild(Solver& solver, std::int64_t height, std::int64_t tableSize,
                          const std::function<void()>& safetyCheck) {
  // The callback keeps the exception and returns false instead of throwing through the solver. A
  // cancellation with no stored exception, like a solver error of another kind, passes through
  // unchanged.
  std::exception_ptr stopped;
  const auto shouldContinue = [&] {
    try {
      safetyCheck();
      return true;
    } catch (...) {
      stopped = std::current_exception();
      return false;
    }
  };
  try {
    return solver.buildDataset(height, tableSize, /*preserveOnCancellation=*/false, shouldContinue);
  } catch (const MetalSolverError& error) {
    if (error.kind() == MetalSolverError::Kind::cancelled && stopped) {
      std::rethrow_exception(stopped);
    }
    throw;
  }
}

// Waits for every submission still in flight (their errors no longer matter) and stops any
// background build, so that the solver is idle when it is released.
class Quiesce {
 public:
  Quiesce(Solver& solver, Submissions& inFlight) : solver_(solver), inFlight_(inFlight) {}
  ~Quiesce() {
    // Nothing may escape from here: destructors are noexcept by default, so an exception leaving
    // this one would terminate the process. One failed wait must not keep the remaining
    // submissions from being waited for either.
    for (const auto& submission : inFlight_) {
      try {
        submission->wait();
      } catch (...) {
      }
    }
    inFlight_.clear();
    try {
      solver_.cancelPrefetch(/*waitUntilFinished=*/true);
    } catch (...) {
    }
  }

 private:
  Solver& solver_;
  Submissions& inFlight_;
};

// The GPU's dataset elements and one hit must equal the CPU reference.
void consensusCheck(Solver& solver, const WorkloadKernels& kernels, std::int64_t height,
                    std::int64_t tableSize, std::int64_t threadgroupSize,
                    const DeviceResultFault& fault) {
  // Samples the first, second and last elements. With a table of one element all three indexes are
  // 0.
  const std::vector<std::int64_t> indexes{0, std::min<std::int64_t>(tableSize - 1, 1),
                                          tableSize - 1};
  auto elements = solver.datasetElements(indexes);
  if (fault.elements) fault.elements(elements);
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (elements.at(i) != AutolykosV2::datasetElement(indexes[i], height)) {
      throw LiveAutotuneError::consensusMismatch();
    }
  }
  // The gather-only kernel computes no hits, so only the elements can be compared.
  if (kernels.searchKernel != SearchKernel::search) return;
  const auto message = messageOf("vantorick-autotune-consensus");
  const auto nonce = nonceBytes(kConsensusNonce);
  const UInt256 hit = AutolykosV2::hit(message, nonce, height, tableSize);
  auto limbs = hit.limbs();
  // A limb of 0xffffffff would wrap to zero when raised by one and put the target below the hit,
  // so that case stops here.
  if (limbs[7] == 0xffffffffu) throw LiveAutotuneError::consensusMismatch();
  limbs[7] += 1;  // exactly this nonce is below the target
  auto batch = solver.search(message, UInt256(limbs), kConsensusNonce, 1, threadgroupSize);
  if (fault.candidates) fault.candidates(batch.candidates);
  if (batch.candidates != std::vector<std::uint64_t>{kConsensusNonce}) {
    throw LiveAutotuneError::consensusMismatch();
  }
}

}  // namespace

SolverConfiguration solverConfiguration(const MetalExecutionConfiguration& c,
                                        const WorkloadKernels& kernels) {
  SolverConfiguration s;
  s.synchronousBuildChunkElements = c.synchronousBuildChunkElements;
  s.prefetchBuildChunkElements = c.prefetchBuildChunkElements;
  s.searchThreadgroupSize = c.searchThreadgroupSize;
  s.datasetThreadgroupSize = c.datasetThreadgroupSize;
  s.searchPipelineDepth = c.searchPipelineDepth;
  s.buildPipelineDepth = c.buildPipelineDepth;
  s.datasetKernel = kernels.datasetKernel;
  s.datasetScheduling = kernels.datasetScheduling;
  s.searchKernel = kernels.searchKernel;
  return s;
}

std::shared_ptr<Solver> SolverTuningBackend::makeSolver(const MetalExecutionConfiguration& c,
                                                        const WorkloadKernels& k) const {
  // The default device is looked up only when a solver is needed, so constructing the backend
  // without a device does not touch the GPU.
  auto configuration = solverConfiguration(c, k);
  configuration.programCache = programCache_;
  return Solver::create(device_ ? device_ : Solver::systemDefaultDevice(),
                        std::move(configuration));
}

MetalDeviceInfo SolverTuningBackend::probe(const WorkloadKernels& kernels) {
  // These values only serve to create a solver whose info can be read; no dataset is built and no
  // search is run. The temporary solver reference is dropped as soon as the info has been
  // returned.
  MetalExecutionConfiguration c;
  c.synchronousBuildChunkElements = 2097152;
  c.prefetchBuildChunkElements = 1048576;
  c.searchThreadgroupSize = 1024;
  c.datasetThreadgroupSize = 1024;
  c.searchPipelineDepth = 1;
  c.buildPipelineDepth = 1;
  return makeSolver(c, kernels)->info();
}

double SolverTuningBackend::measure(AutotuneMeasurement kind, const MeasurementRequest& request) {
  const auto& c = request.configuration;
  const auto& check = request.safetyCheck;
  // Refers to the caller's own counter. The pointer defaults to null and is dereferenced for every
  // kind, even those that do no timed search, so the caller must set it.
  std::uint64_t& nonce = *request.nonce;
  check();
  const auto solver = makeSolver(c, request.kernels);
  Submissions inFlight;
  // Must be declared after the solver and the queue: locals are destroyed in reverse order, so its
  // destructor still finds both alive.
  const Quiesce quiesce(*solver, inFlight);
  const std::int64_t height = sizes_.height;

  if (kind == AutotuneMeasurement::prefetch) {
    checkedBuild(*solver, height, sizes_.prefetchActiveTableSize, check);
    const std::int64_t n = sizes_.prefetchBackgroundTableSize;
    if (!solver->prefetchDataset(height + 1, n)) {
      throw LiveAutotuneError::invalidMeasurement("prefetch did not start");
    }
    // A vanished status also ends the loop and is turned into an error by the second read below.
    // The polling interval does not distort the score, because the duration comes from the status
    // and not from this loop.
    for (;;) {
      const auto status = solver->prefetchStatus();
      if (!status || status->finished) break;
      check();
      std::this_thread::sleep_for(kPrefetchPollInterval);
    }
    const auto status = solver->prefetchStatus();
    if (!status) throw LiveAutotuneError::invalidMeasurement("prefetch status disappeared");
    if (status->errorDescription || !status->seconds) {
      throw LiveAutotuneError::invalidMeasurement(
          "prefetch failed: " + status->errorDescription.value_or("missing timing"));
    }
    // Taken before the adopting build, whose own time is not counted. For example, 4194304
    // elements in 2 seconds score 2097152.
    const double seconds = *status->seconds;
    checkedBuild(*solver, height + 1, n, check);  // adopts the background dataset
    solver->cancelPrefetch(/*waitUntilFinished=*/true);
    return static_cast<double>(n) / std::max(seconds, kSmallestPositive);
  }

  const std::int64_t n = sizes_.activeTableSize;
  const auto build = checkedBuild(*solver, height, n, check);
  consensusCheck(*solver, request.kernels, height, n, c.searchThreadgroupSize, fault_);

  // The score uses the duration reported by the build itself, so the consensus check in between
  // costs it nothing.
  if (kind == AutotuneMeasurement::build) {
    check();
    return static_cast<double>(n) / std::max(build.seconds, kSmallestPositive);
  }

  const UInt256 nothing = UInt256::zero();  // no hit is below zero
  const auto depth = static_cast<std::size_t>(c.searchPipelineDepth);
  if (kind == AutotuneMeasurement::search) {
    const auto message = messageOf("vantorick-autotune-search");
    // Untimed warm-up, capped in size. It starts at the current nonce without advancing it, so the
    // first timed batch covers the same nonces again.
    solver->search(message, nothing, nonce, std::min(c.batchNonces, sizes_.searchWarmupLimit),
                   c.searchThreadgroupSize);
    // At least four batches, or twice the pipeline depth if that is more: depth 1 gives 4, depth 3
    // gives 6.
    const std::int64_t batches = std::max<std::int64_t>(4, 2 * c.searchPipelineDepth);
    std::int64_t enqueued = 0, total = 0;
    const double start = uptime();
    // Fills the pipeline before waiting, then replaces each finished batch until none are left to
    // enqueue, and finally drains the queue. The depth must be at least 1, since otherwise front()
    // would be called on an empty queue.
    while (enqueued < batches || !inFlight.empty()) {
      if (enqueued < batches && inFlight.size() < depth) {
        check();
        inFlight.push_back(
            solver->enqueueSearch(message, nothing, nonce, c.batchNonces, c.searchThreadgroupSize));
        // The counter moves on at submission rather than completion, so batches in flight together
        // cover different nonces.
        nonce += static_cast<std::uint64_t>(c.batchNonces);
        ++enqueued;
        continue;
      }
      const auto oldest = inFlight.front();
      inFlight.pop_front();
      total += oldest->wait().nonceCount;
    }
    const double end = uptime();
    check();
    return static_cast<double>(total) / std::max(end - start, kSmallestPositive);
  }

  // Overlap: search while the next height builds in the background.
  const auto message = messageOf("vantorick-autotune-overlap");
  if (!solver->prefetchDataset(height + 1, sizes_.overlapBackgroundTableSize)) {
    throw LiveAutotuneError::invalidMeasurement("overlap prefetch did not start");
  }
  const double start = uptime();
  std::int64_t remaining = sizes_.overlapSearchWindow, searched = 0;
  while (remaining > 0 || !inFlight.empty()) {
    if (remaining > 0 && inFlight.size() < depth) {
      // The last batch is cut to what remains, so the window is searched exactly: 2097152 nonces
      // in batches of 600000 make three full batches and one of 297152.
      const std::int64_t count = std::min(remaining, c.prebuildBatchNonces);
      inFlight.push_back(
          solver->enqueueSearch(message, nothing, nonce, count, c.searchThreadgroupSize));
      nonce += static_cast<std::uint64_t>(count);
      remaining -= count;
      continue;
    }
    const auto oldest = inFlight.front();
    inFlight.pop_front();
    searched += oldest->wait().nonceCount;
    check();
  }
  const auto status = solver->prefetchStatus();
  const double dt = std::max(uptime() - start, kSmallestPositive);
  if (!status) throw LiveAutotuneError::invalidMeasurement("overlap prefetch status disappeared");
  if (status->errorDescription) {
    throw LiveAutotuneError::invalidMeasurement("overlap prefetch failed: " +
                                                *status->errorDescription);
  }
  // A build that ended early left part of the window without competition, so its rates would not
  // describe overlap. The background table must therefore be large enough to outlast the search
  // window.
  if (status->finished) {
    throw LiveAutotuneError::invalidMeasurement(
        "overlap prefetch finished before the search window");
  }
  // A background build that made no progress in the window scores nothing.
  if (status->completedElements < 1) return 0;
  const double searchRate = static_cast<double>(searched) / dt;
  const double buildRate = static_cast<double>(status->completedElements) / dt;
  // Weighted geometric mean, which needs both rates to be positive. Rates of 100 for search and 25
  // for build give 50 with equal weights and about 66 with the peak weight of 0.7.
  const double w = request.profile == PerformanceProfile::peak ? 0.7 : 0.5;
  return std::exp(w * std::log(searchRate) + (1 - w) * std::log(buildRate));
}

}  // namespace vantorick
