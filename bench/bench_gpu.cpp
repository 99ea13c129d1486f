// Kernel rates on the default OpenCL device, next to a plain C++ bound for the dataset
// build measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_check.hpp"
#include "core/gpu/device_selection.hpp"
#include "core/gpu/kernels.hpp"
#include "core/gpu/opencl/compute.hpp"
#include "core/gpu/opencl/device.hpp"
#include "core/pow/autolykos.hpp"
#include "core/common/bytes.hpp"
#include "kernels/kernel_library.hpp"
#include "reference_lanes.hpp"

namespace vantorick {
namespace {

struct Gpu {
  std::unique_ptr<gpu::ComputeContext> context;
  std::unique_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Buffer> constantM;
  std::shared_ptr<AbortFlag> noAbort;

  UInt256 readElement(const gpu::Buffer& dataset, std::uint64_t index) {
    auto host = context->makeBuffer(32, gpu::Storage::hostVisible);
    auto commands = queue->makeCommandBuffer();
    commands->copy(dataset, 32 * index, *host, 0, 32);
    commands->download(*host, 0, 32);
    commands->commit();
    commands->waitUntilCompleted();
    if (commands->error()) throw std::runtime_error(*commands->error());
    UInt256::Limbs limbs;
    std::memcpy(limbs.data(), host->contents(), 32);
    return UInt256(limbs);
  }
};

Gpu& gpuFor(int lanes) {
  static std::map<int, Gpu> gpus;
  auto& g = gpus[lanes];
  if (!g.context) {
    const auto devices = gpu::allDevices();
    const auto index = gpu::defaultDeviceIndex(devices, std::nullopt);
    if (!index) throw std::runtime_error("no OpenCL device");
    g.context = std::make_unique<gpu::ComputeContext>(devices[*index]);
    g.context->buildLibrary(kernelLibrarySource(), lanes);
    g.queue = g.context->makeQueue();
    g.constantM = makeConstantMBuffer(*g.context, *g.queue);
    g.noAbort = std::make_shared<AbortFlag>(*g.context);
  }
  return g;
}

int deviceLanes() {
  const auto devices = gpu::allDevices();
  const auto index = gpu::defaultDeviceIndex(devices, std::nullopt);
  return index ? gpu::defaultLanes(devices[*index].facts) : 1;
}

void runAndWait(gpu::CommandBuffer& commands) {
  commands.commit();
  commands.waitUntilCompleted();
  if (commands.error()) throw std::runtime_error(*commands.error());
}

constexpr std::uint32_t kBuildElements = 1u << 22;
constexpr std::uint32_t kSearchTable = 1u << 24;
constexpr std::uint32_t kHeight = 614400;

void BM_BuildDataset(benchmark::State& state) {
  const auto variant = static_cast<DatasetKernel>(state.range(0));
  const int lanes = static_cast<int>(state.range(1));
  auto& g = gpuFor(lanes);
  DatasetBuildKernel kernel(*g.context, variant);
  auto dataset = g.context->makeBuffer(32ULL * kBuildElements, gpu::Storage::deviceOnly);
  {  // warm-up: the first dispatch of a work-group size compiles it
    auto commands = g.queue->makeCommandBuffer();
    kernel.encode(*commands, *dataset, kHeight, kBuildElements, 0, *g.constantM,
                  g.noAbort->buffer(), 4096, 256);
    runAndWait(*commands);
  }
  for (auto _ : state) {
    auto commands = g.queue->makeCommandBuffer();
    kernel.encode(*commands, *dataset, kHeight, kBuildElements, 0, *g.constantM,
                  g.noAbort->buffer(), kBuildElements, 256);
    runAndWait(*commands);
  }
  // The last run's elements at both ends and in the middle.
  for (const std::uint32_t index : {0u, kBuildElements / 2 + 3, kBuildElements - 1}) {
    if (g.readElement(*dataset, index) != AutolykosV2::datasetElement(index, kHeight)) {
      bench::fail(state, "element " + std::to_string(index) + " differs from the CPU reference");
      return;
    }
  }
  state.SetLabel(std::string(kernelName(variant)) + " lanes=" + std::to_string(lanes));
  state.counters["elements_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBuildElements, benchmark::Counter::kIsRate);
}

// The search dataset, built once.
std::shared_ptr<gpu::Buffer> searchDataset(Gpu& g) {
  static std::map<gpu::ComputeContext*, std::shared_ptr<gpu::Buffer>> datasets;
  auto& dataset = datasets[g.context.get()];
  if (!dataset) {
    dataset = g.context->makeBuffer(32ULL * kSearchTable, gpu::Storage::deviceOnly);
    DatasetBuildKernel kernel(*g.context, DatasetKernel::baseline);
    auto commands = g.queue->makeCommandBuffer();
    kernel.encode(*commands, *dataset, kHeight, kSearchTable, 0, *g.constantM, g.noAbort->buffer(),
                  kSearchTable, 256);
    runAndWait(*commands);
  }
  return dataset;
}

// The search dataset copied into buffers of 2^shift elements, as a device whose largest
// buffer is smaller than the table holds it.
std::vector<std::shared_ptr<gpu::Buffer>> splitSearchDataset(Gpu& g, std::uint32_t shift) {
  auto whole = searchDataset(g);
  std::vector<std::shared_ptr<gpu::Buffer>> parts;
  const std::uint64_t perBuffer = 32ULL << shift;
  auto commands = g.queue->makeCommandBuffer();
  for (std::uint64_t offset = 0; offset < whole->length(); offset += perBuffer) {
    parts.push_back(g.context->makeBuffer(perBuffer, gpu::Storage::deviceOnly));
    commands->copy(*whole, offset, *parts.back(), 0, perBuffer);
  }
  runAndWait(*commands);
  return parts;
}

// What one search batch needs besides the kernel.
struct SearchInputs {
  std::shared_ptr<gpu::Buffer> results;
  std::shared_ptr<gpu::Buffer> counter;
  UInt256::Limbs message;
  UInt256 target;
  SearchModuloParameters modulo;

  explicit SearchInputs(Gpu& g)
      : results(g.context->makeBuffer(8 * kSearchResultSlots, gpu::Storage::hostVisible)),
        counter(g.context->makeBuffer(8, gpu::Storage::hostVisible)),
        message(
            UInt256::fromBigEndian(
                *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f"))
                .limbs()),
        target(UInt256::Limbs{0x0000ffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                              0xffffffff, 0xffffffff, 0xffffffff}),
        modulo(SearchModuloParameters::forTableSize(kSearchTable)) {}

  // Runs one batch and returns the number of candidates it counted.
  std::uint32_t run(Gpu& g, NonceSearchKernel& kernel, const DatasetBuffers& dataset,
                    std::uint64_t base, std::uint64_t batch) {
    return run(g, kernel, dataset, base, batch, target, false).size();
  }

  // Runs one batch against `batchTarget`; returns the candidates when `read`, else as many
  // zeros as it counted.
  std::vector<std::uint64_t> run(Gpu& g, NonceSearchKernel& kernel, const DatasetBuffers& dataset,
                                 std::uint64_t base, std::uint64_t batch,
                                 const UInt256& batchTarget, bool read) {
    std::memset(counter->contents(), 0, 8);
    auto commands = g.queue->makeCommandBuffer();
    commands->upload(*counter, 0, 8);
    kernel.encode(*commands, dataset, message, batchTarget.limbs(), *results, *counter,
                  g.noAbort->buffer(), base, kSearchTable, modulo, batch, 128);
    commands->download(*counter, 0, 8);
    if (read) commands->download(*results, 0, 8 * kSearchResultSlots);
    runAndWait(*commands);
    std::uint32_t found = 0;
    std::memcpy(&found, counter->contents(), 4);
    if (!read) return std::vector<std::uint64_t>(found);
    const auto* slots = static_cast<const std::uint64_t*>(results->contents());
    std::vector<std::uint64_t> nonces(slots, slots + std::min<std::uint32_t>(found, 256));
    std::sort(nonces.begin(), nonces.end());
    return nonces;
  }

  // Whether the kernel finds what the CPU reference finds on a sample of nonces: the
  // candidates below a median target (searchNonces), or the one nonce whose element sum is
  // the target (gatherOnlyNonces).
  std::optional<std::string> check(Gpu& g, SearchKernel variant, NonceSearchKernel& kernel,
                                   const DatasetBuffers& dataset) {
    constexpr std::uint64_t kBase = 1ULL << 40, kCount = 48;
    const std::vector<std::uint8_t> bytes = messageBytes();
    if (variant == SearchKernel::search) {
      const auto sample = bench::medianHitTarget(bytes, kBase, kCount, kHeight, kSearchTable);
      if (run(g, kernel, dataset, kBase, kCount, sample, true) !=
          bench::referenceCandidates(bytes, sample, kBase, kCount, kHeight, kSearchTable)) {
        return "candidates differ from the CPU reference";
      }
    } else {
      const std::uint64_t chosen = kBase + 17;
      const auto sum = bench::referenceSum(bytes, chosen, kHeight, kSearchTable);
      if (run(g, kernel, dataset, kBase, kCount, sum, true) != std::vector{chosen}) {
        return "the element sum differs from the CPU reference";
      }
    }
    return std::nullopt;
  }

  static std::vector<std::uint8_t> messageBytes() {
    return *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
  }
};

void searchBenchmark(benchmark::State& state, SearchKernel variant) {
  const int lanes = deviceLanes();
  auto& g = gpuFor(lanes);
  const auto whole = searchDataset(g);
  const DatasetBuffers dataset{{whole.get()}, 32};
  NonceSearchKernel kernel(*g.context, variant);
  SearchInputs inputs(g);
  if (const auto wrong = inputs.check(g, variant, kernel, dataset)) {
    bench::fail(state, *wrong);
    return;
  }
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t base = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inputs.run(g, kernel, dataset, base, batch));
    base += batch;
  }
  state.SetLabel("lanes=" + std::to_string(lanes));
  state.counters["nonces_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

void BM_Search(benchmark::State& state) {
  searchBenchmark(state, SearchKernel::search);
}
void BM_GatherOnly(benchmark::State& state) {
  searchBenchmark(state, SearchKernel::gatherOnly);
}

// The program built for a table split over range(1) buffers against the one-buffer program,
// on the same table and the same nonces, batch by batch in one run: split_over_one_buffer is
// the ratio of their times (the split variant should stay within 1.10). Both must count the
// same candidates.
void BM_SearchSplitOverOneBuffer(benchmark::State& state) {
  const int lanes = deviceLanes();
  auto& g = gpuFor(lanes);
  const auto buffers = static_cast<std::size_t>(state.range(1));
  const auto shift = static_cast<std::uint32_t>(__builtin_ctz(kSearchTable / buffers));
  // Both layouts are copies of the built table made the same way, so that they differ only
  // in how they are split.
  const auto whole = splitSearchDataset(g, __builtin_ctz(kSearchTable));
  const auto parts = splitSearchDataset(g, shift);
  const DatasetBuffers one{{whole.at(0).get()}, 32};
  DatasetBuffers split{{}, shift};
  for (const auto& part : parts) split.buffers.push_back(part.get());
  SearchKernelVariants kernels(*g.context, SearchKernel::search, std::nullopt);
  auto& oneKernel = kernels.forBuffers(1);
  auto& splitKernel = kernels.forBuffers(buffers);
  SearchInputs inputs(g);
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
  // Also the warm-up: the first dispatch of each kernel compiles it for its work-group size.
  for (auto* kernel : {&oneKernel, &splitKernel}) {
    if (const auto wrong =
            inputs.check(g, SearchKernel::search, *kernel, kernel == &oneKernel ? one : split)) {
      bench::fail(state, *wrong);
      return;
    }
  }
  double oneSeconds = 0, splitSeconds = 0;
  std::uint64_t base = 1;
  for (auto _ : state) {
    // Alternating which goes first evens out any drift of the machine's load.
    const bool splitFirst = (base / batch) % 2 == 1;
    std::uint32_t counts[2] = {};
    for (int k = 0; k < 2; ++k) {
      const bool isSplit = (k == 0) == splitFirst;
      const auto start = std::chrono::steady_clock::now();
      counts[isSplit] = isSplit ? inputs.run(g, splitKernel, split, base, batch)
                                : inputs.run(g, oneKernel, one, base, batch);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (isSplit ? splitSeconds : oneSeconds) += seconds;
    }
    if (counts[0] != counts[1]) {
      bench::fail(state, "the split and one-buffer programs disagree");
      return;
    }
    base += batch;
  }
  state.SetLabel("lanes=" + std::to_string(lanes) + " buffers=" + std::to_string(buffers));
  const double nonces = static_cast<double>(state.iterations() * batch);
  state.counters["one_buffer_nonces_per_second"] = nonces / oneSeconds;
  state.counters["split_nonces_per_second"] = nonces / splitSeconds;
  state.counters["split_over_one_buffer"] = splitSeconds / oneSeconds;
}

// The two gather forms at one lane, on the same table and nonces, batch by batch in one run:
// the present one (each index formed as its load is issued, GATHER_BATCH loads a pass) and
// the previous one (all 32 indexes first, as the lane loop of CPU devices still does).
// present_over_indexes_first is the present form's rate over the previous one's; both must count
// the same candidates.
void BM_GatherFormsAtOneLane(benchmark::State& state) {
  auto& g = gpuFor(1);
  const auto whole = searchDataset(g);
  const DatasetBuffers dataset{{whole.get()}, 32};
  // Both chosen explicitly: the default library has the form of the device's kind.
  const auto presentLibrary =
      g.context->buildLibraryVariant(kernelLibrarySource(), {"GATHER_INDEXES_FIRST=0"});
  const auto firstLibrary =
      g.context->buildLibraryVariant(kernelLibrarySource(), {"GATHER_INDEXES_FIRST=1"});
  NonceSearchKernel present(*g.context, SearchKernel::search, std::nullopt, *presentLibrary, 1);
  NonceSearchKernel indexesFirst(*g.context, SearchKernel::search, std::nullopt, *firstLibrary, 1);
  SearchInputs inputs(g);
  for (auto* kernel : {&present, &indexesFirst}) {
    if (const auto wrong = inputs.check(g, SearchKernel::search, *kernel, dataset)) {
      bench::fail(state, *wrong);
      return;
    }
  }
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
  double presentSeconds = 0, firstSeconds = 0;
  std::uint64_t base = 1;
  for (auto _ : state) {
    const bool firstGoesFirst = (base / batch) % 2 == 1;
    std::uint32_t counts[2] = {};
    for (int k = 0; k < 2; ++k) {
      const bool isFirst = (k == 0) == firstGoesFirst;
      const auto start = std::chrono::steady_clock::now();
      counts[isFirst] = inputs.run(g, isFirst ? indexesFirst : present, dataset, base, batch);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (isFirst ? firstSeconds : presentSeconds) += seconds;
    }
    if (counts[0] != counts[1]) {
      bench::fail(state, "the two gather forms disagree");
      return;
    }
    base += batch;
  }
  state.SetLabel("lanes=1");
  const double nonces = static_cast<double>(state.iterations() * batch);
  state.counters["present_nonces_per_second"] = nonces / presentSeconds;
  state.counters["indexes_first_nonces_per_second"] = nonces / firstSeconds;
  state.counters["present_over_indexes_first"] = firstSeconds / presentSeconds;
}

// The C++ bound: four lanes times C chains per thread, one thread per core.
template <int C>
void BM_ReferenceBuild(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("needs AVX2");
    return;
  }
  // The reference must compute real elements: compare the first digest word.
  std::uint64_t check[4 * C];
  bench::referenceElements<C>(7, kHeight, check);
  for (int i = 0; i < 4 * C; ++i) {
    const auto expected = AutolykosV2::datasetElement(7 + i, kHeight).bigEndianBytes();
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = word << 8 | expected[b];
    if ((check[i] & ~0xffULL) != (word & ~0xffULL)) {
      bench::fail(state, "reference disagrees with AutolykosV2");
      return;
    }
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  constexpr std::uint32_t kPerThread = 1u << 14;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([t] {
        std::uint64_t out[4 * C];
        for (std::uint32_t i = 0; i < kPerThread; i += 4 * C) {
          bench::referenceElements<C>(t * kPerThread + i, kHeight, out);
          benchmark::DoNotOptimize(out);
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  state.counters["elements_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * threads * kPerThread, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReferenceBuild<1>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceBuild<2>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceBuild<4>)->UseRealTime()->Unit(benchmark::kMillisecond);

void buildArguments(benchmark::internal::Benchmark* b) {
  for (int variant = 0; variant < 4; ++variant) {
    for (int lanes : {1, 8}) b->Args({variant, lanes});
  }
}
BENCHMARK(BM_BuildDataset)
    ->Apply(buildArguments)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Arg(1 << 18)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchSplitOverOneBuffer)
    ->Args({1 << 16, 2})
    ->Args({1 << 16, 8})
    ->MinTime(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherFormsAtOneLane)
    ->Arg(1 << 15)
    ->MinTime(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherOnly)->Arg(1 << 18)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorick
