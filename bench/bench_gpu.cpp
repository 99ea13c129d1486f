// Kernel rates on the default OpenCL device, next to a plain C++ bound for the dataset
// build measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/gpu/kernels.hpp"
#include "core/gpu/opencl/compute.hpp"
#include "core/gpu/opencl/device.hpp"
#include "core/pow/autolykos.hpp"
#include "core/pow/bytes.hpp"
#include "kernels/kernel_library.hpp"
#include "reference_lanes.hpp"

namespace vantorick {
namespace {

struct Gpu {
  std::unique_ptr<gpu::ComputeContext> context;
  std::unique_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Buffer> constantM;
  std::shared_ptr<BuildAbortFlag> noAbort;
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
    g.noAbort = std::make_shared<BuildAbortFlag>(*g.context);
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

void searchBenchmark(benchmark::State& state, SearchKernel variant, std::uint32_t splitShift = 32) {
  const int lanes = deviceLanes();
  auto& g = gpuFor(lanes);
  std::vector<std::shared_ptr<gpu::Buffer>> buffers{searchDataset(g)};
  if (splitShift < 32) buffers = splitSearchDataset(g, splitShift);
  DatasetBuffers dataset{{}, splitShift};
  for (const auto& b : buffers) dataset.buffers.push_back(b.get());
  NonceSearchKernel kernel(*g.context, variant);
  auto results = g.context->makeBuffer(8 * kSearchResultSlots, gpu::Storage::hostVisible);
  auto counter = g.context->makeBuffer(4, gpu::Storage::hostVisible);
  const auto message =
      UInt256::fromBigEndian(
          *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f"))
          .limbs();
  const UInt256 target(UInt256::Limbs{0x0000ffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                      0xffffffff, 0xffffffff, 0xffffffff});
  const auto modulo = SearchModuloParameters::forTableSize(kSearchTable);
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t base = 0;
  for (auto _ : state) {
    std::memset(counter->contents(), 0, 4);
    auto commands = g.queue->makeCommandBuffer();
    commands->upload(*counter, 0, 4);
    kernel.encode(*commands, dataset, message, target.limbs(), *results, *counter, base,
                  kSearchTable, modulo, batch, 128);
    commands->download(*counter, 0, 4);
    runAndWait(*commands);
    base += batch;
  }
  state.SetLabel("lanes=" + std::to_string(lanes));
  state.counters["nonces_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

void BM_Search(benchmark::State& state) {
  searchBenchmark(state, SearchKernel::search);
}
// The same table held in four buffers: the cost of finding each element's buffer.
void BM_SearchSplit(benchmark::State& state) {
  searchBenchmark(state, SearchKernel::search, 22);
}
void BM_GatherOnly(benchmark::State& state) {
  searchBenchmark(state, SearchKernel::gatherOnly);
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
      state.SkipWithError("reference disagrees with AutolykosV2");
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
BENCHMARK(BM_SearchSplit)->Arg(1 << 18)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherOnly)->Arg(1 << 18)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorick
