// From launch to the first searched batch, with an empty program cache and with a warm one, in
// the same run: the device's context, the kernel programs (compiled, or made from the cache),
// a small dataset and one search checked against the CPU reference. The driver's own cache
// must be off (POCL_KERNEL_CACHE=0 on PoCL), or the cold start would not compile either.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "bench_check.hpp"
#include "core/common/bytes.hpp"
#include "core/gpu/program_cache.hpp"
#include "core/gpu/solver.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kHeight = 614400;
constexpr std::int64_t kTable = 65536;  // the end-to-end tests' table: the compile dominates
constexpr std::uint64_t kBase = 1ULL << 40;
constexpr std::uint64_t kBatch = 48;

// Seconds from nothing to the first searched batch; false when its candidates are wrong.
bool firstBatch(const fs::path& cacheDirectory, double& seconds, std::int64_t& compiled) {
  const Bytes message =
      *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
  const auto target = bench::medianHitTarget(message, kBase, kBatch, kHeight, kTable);
  const auto expected = bench::referenceCandidates(message, target, kBase, kBatch, kHeight, kTable);
  const auto started = std::chrono::steady_clock::now();
  SolverConfiguration c;
  c.programCache = std::make_shared<gpu::ProgramBinaryCache>(cacheDirectory);
  const auto solver = MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(), c);
  solver->buildDataset(kHeight, kTable, false);
  const auto batch = solver->search(message, target, kBase, kBatch, std::nullopt);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  compiled = c.programCache->builtFromSource();
  return batch.candidates == expected;
}

void BM_LaunchToFirstBatch(benchmark::State& state) {
  const char* driverCache = std::getenv("POCL_KERNEL_CACHE");
  if (driverCache == nullptr || std::strcmp(driverCache, "0") != 0) {
    state.SkipWithError("run with POCL_KERNEL_CACHE=0: the driver's own cache hides the compile");
    return;
  }
  double cold = 0, warm = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::string pattern = (fs::temp_directory_path() / "bench-programs-XXXXXX").string();
    const fs::path directory = mkdtemp(pattern.data());
    double coldSeconds = 0, warmSeconds = 0;
    std::int64_t coldCompiled = 0, warmCompiled = 0;
    const bool right = firstBatch(directory, coldSeconds, coldCompiled) &&
                       firstBatch(directory, warmSeconds, warmCompiled);
    fs::remove_all(directory);
    if (!right) {
      bench::fail(state, "candidates differ from the CPU reference");
      return;
    }
    if (coldCompiled == 0 || warmCompiled != 0) {
      bench::fail(state, "the cold start compiled nothing or the warm one compiled");
      return;
    }
    cold += coldSeconds;
    warm += warmSeconds;
    runs += 1;
  }
  state.counters["cold_seconds"] = cold / static_cast<double>(runs);
  state.counters["warm_seconds"] = warm / static_cast<double>(runs);
  state.counters["warm_over_cold"] = warm / cold;
}
BENCHMARK(BM_LaunchToFirstBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vantorick
