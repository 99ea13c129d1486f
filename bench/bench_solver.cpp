// The solver's pipelines next to the raw kernel rates of bench_gpu.cpp, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include "bench_check.hpp"
#include "core/gpu/solver.hpp"
#include "core/pow/autolykos.hpp"
#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

// Both sizes match those of bench_gpu.cpp, so the rates can be compared. At 32 bytes an element,
// the search table takes 512 MiB and the build table 128 MiB.
constexpr std::int64_t kSearchTable = 1 << 24;
constexpr std::int64_t kBuildTable = 1 << 22;

SolverConfiguration benchConfiguration(std::int64_t searchDepth) {
  SolverConfiguration c;
  c.datasetKernel = DatasetKernel::baseline;  // the raw build rate is measured with it too
  c.searchPipelineDepth = searchDepth;
  return c;
}

// One solver per depth, created with its table on the first request and kept until the process
// ends. The benchmark library may call BM_SolverSearch several times while it settles the
// iteration count, and only the first call for a depth pays for the build.
std::shared_ptr<MetalAutolykosSolver> searchSolver(std::int64_t depth) {
  static std::map<std::int64_t, std::shared_ptr<MetalAutolykosSolver>> solvers;
  auto& solver = solvers[depth];
  if (!solver) {
    solver = MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(),
                                          benchConfiguration(depth));
    solver->buildDataset(614400, kSearchTable, false);
  }
  return solver;
}

void BM_SolverSearch(benchmark::State& state) {
  const std::int64_t depth = state.range(0);
  const auto solver = searchSolver(depth);
  const Bytes message =
      *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
  const UInt256 target(UInt256::Limbs{0x0000ffff, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
  {  // The solver finds what the CPU reference finds on a sample.
    // The base lies above 32 bits, so the sample also exercises the upper half of the nonce. The
    // comparison is of whole vectors: the candidates must come in ascending order, as the
    // reference lists them.
    constexpr std::uint64_t kBase = 1ULL << 40, kCount = 48;
    const auto sample = bench::medianHitTarget(message, kBase, kCount, 614400, kSearchTable);
    if (solver->search(message, sample, kBase, kCount, 128).candidates !=
        bench::referenceCandidates(message, sample, kBase, kCount, 614400, kSearchTable)) {
      bench::fail(state, "candidates differ from the CPU reference");
      return;
    }
  }
  constexpr std::int64_t kBatch = 1 << 18;
  std::uint64_t base = 0;
  std::deque<std::shared_ptr<SearchSubmission>> inFlight;
  std::int64_t searched = 0;
  for (auto _ : state) {
    // Fills the pipeline before waiting for its oldest batch. At depth 2 the first iteration
    // submits two batches and each later one submits one, so a second batch is already queued
    // while the first is waited for.
    while (static_cast<std::int64_t>(inFlight.size()) < depth) {
      inFlight.push_back(solver->enqueueSearch(message, target, base, kBatch, 128));
      base += kBatch;
    }
    inFlight.front()->wait();
    inFlight.pop_front();
    searched += kBatch;
  }
  // After the loop depth - 1 batches are still in flight. They are waited for but not added to
  // searched, which counts one batch per iteration.
  for (auto& s : inFlight) s->wait();
  state.counters["nonces_per_second"] =
      benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SolverSearch)
    ->DenseRange(1, 4)
    ->MinTime(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SolverBuild(benchmark::State& state) {
  const auto solver = MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(),
                                                   benchConfiguration(2));
  solver->buildDataset(1, 4096, false);  // compiles the work-group size
  // Raised before each build, so no build repeats an earlier height. After the loop it is the
  // height of the last table, 102 after two iterations, and the check below relies on that.
  std::int64_t height = 100;
  for (auto _ : state) solver->buildDataset(++height, kBuildTable, false);
  // Both ends and a point past the middle: 0, 2097157 and 4194303.
  const std::int64_t check[] = {0, kBuildTable / 2 + 5, kBuildTable - 1};
  const auto elements = solver->datasetElements(check);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i] != AutolykosV2::datasetElement(check[i], height)) {
      bench::fail(state, "element " + std::to_string(check[i]) + " differs from the CPU reference");
      return;
    }
  }
  state.counters["elements_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBuildTable), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SolverBuild)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from shouldContinue first answering false to buildDataset returning.
void BM_SolverCancelLatency(benchmark::State& state) {
  const auto solver = MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(),
                                                   benchConfiguration(2));
  // Warm-up: the first dispatch of a large grid may compile a specialised kernel.
  solver->buildDataset(1, 4096, false);
  try {
    int asked = 0;
    // Answers true twice and false from the third call on. The build may end either way, by
    // exception or by finishing, since only its warming effect matters.
    solver->buildDataset(2, kBuildTable, false, [&asked] { return ++asked < 3; });
  } catch (const MetalSolverError&) {
  }
  double worst = 0, total = 0;
  std::int64_t height = 200, cancelled = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> refused;
    try {
      solver->buildDataset(++height, kBuildTable, false, [&] {
        // Lets the build run for half a second so that the stop arrives while it is under way.
        // Only the first refusal is timed, because a later call must not move the starting point
        // and shorten the latency.
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) return true;
        if (!refused) refused = std::chrono::steady_clock::now();
        return false;
      });
    } catch (const MetalSolverError&) {
    }
    // A build that ended before it was asked to stop measured no cancellation.
    if (!refused) continue;
    // Taken after buildDataset has returned or thrown, so it includes whatever the solver waits
    // for before giving up.
    const double latency =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *refused).count();
    worst = std::max(worst, latency);
    total += latency;
    cancelled += 1;
  }
  // Without a cancelled build there is no latency to report, and the average below would divide by
  // zero.
  if (cancelled == 0) {
    bench::fail(state,
                "every build ended before its cancellation (a faster device needs a "
                "larger table)");
    return;
  }
  // Can be lower than the iteration count, as builds that finished early are left out of the
  // average.
  state.counters["cancelled_builds"] = static_cast<double>(cancelled);
  state.counters["cancel_latency_seconds"] = total / static_cast<double>(cancelled);
  state.counters["cancel_latency_worst_seconds"] = worst;
}
BENCHMARK(BM_SolverCancelLatency)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorick
