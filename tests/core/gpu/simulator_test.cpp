#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/common/bytes.hpp"
#include "gpu_harness.hpp"

// Every kernel once under the Oclgrind simulator, with its checks of memory accesses, data
// races and uninitialized values on, at small sizes. ctest runs this program with the
// simulator as its only OpenCL implementation and fails it on any report the simulator prints
// (tests/CMakeLists.txt); the results are also compared with the CPU reference, bit for bit.
// The simulator runs a nonce in tens of milliseconds and an element in up to seconds, so the
// search tables are built on the host from the CPU reference and uploaded.
namespace vantorick {
namespace {

using testing_support::GpuHarness;
using testing_support::hitFromTable;

const Bytes kMessage =
    *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
constexpr std::uint32_t kHeight = 614400;

// Never destroyed: the simulator's runtime frees its per-thread state before the program's
// static objects are destroyed, and an object released after that corrupts its heap.
GpuHarness& simulator() {
  static GpuHarness* const gpu = [] {
    auto* harness = new GpuHarness(1);
    // The flag is host memory the device reads in place; the simulator takes its reads as
    // uninitialized ("control flow depends on uninitialized value") until a command writes it.
    harness->run([&](gpu::CommandBuffer& c) { c.fill(harness->noAbort->buffer(), 0, 4, 0); });
    return harness;
  }();
  return *gpu;
}

// A table of `n` elements from the CPU reference, on the device.
std::pair<std::shared_ptr<gpu::Buffer>, std::vector<UInt256>> hostBuiltTable(std::uint32_t n) {
  auto& gpu = simulator();
  std::vector<UInt256> elements(n);
  auto table = gpu.context->makeBuffer(32ULL * n, gpu::Storage::hostVisible);
  for (std::uint32_t i = 0; i < n; ++i) {
    elements[i] = AutolykosV2::datasetElement(i, kHeight);
    std::memcpy(static_cast<std::byte*>(table->contents()) + 32ULL * i, elements[i].limbs().data(),
                32);
  }
  gpu.run([&](gpu::CommandBuffer& c) { c.upload(*table, 0, 32ULL * n); });
  return {table, elements};
}

// The environment ctest gives this program leaves the simulator the only device.
TEST(SimulatorTest, RunsOnTheSimulator) {
  EXPECT_NE(simulator().context->device().facts.name.find("Oclgrind"), std::string::npos)
      << simulator().context->device().facts.name;
}

// Each build variant writes 11 elements from 5 on, in groups of 4 with a partial last one,
// and nothing around them.
TEST(SimulatorTest, BuildKernels) {
  auto& gpu = simulator();
  constexpr std::uint32_t kSlots = 20, kStart = 5, kCount = 11;
  for (const auto variant : {DatasetKernel::baseline, DatasetKernel::u32Pair,
                             DatasetKernel::u32PairInlineM, DatasetKernel::u32PairScalarM}) {
    auto dataset = gpu.context->makeBuffer(32 * kSlots, gpu::Storage::hostVisible);
    std::memset(dataset->contents(), 0xab, 32 * kSlots);
    DatasetBuildKernel kernel(*gpu.context, variant);
    gpu.run([&](gpu::CommandBuffer& c) {
      c.upload(*dataset, 0, 32 * kSlots);
      kernel.encode(c, *dataset, kHeight, 4096, kStart, *gpu.constantM, gpu.noAbort->buffer(),
                    kCount, 4);
      c.download(*dataset, 0, 32 * kSlots);
    });
    const auto* words = static_cast<const std::uint32_t*>(dataset->contents());
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      UInt256::Limbs limbs;
      std::copy(words + 8 * i, words + 8 * i + 8, limbs.begin());
      if (i >= kStart && i < kStart + kCount) {
        EXPECT_EQ(UInt256(limbs), AutolykosV2::datasetElement(i, kHeight))
            << kernelName(variant) << " element " << i;
      } else {
        EXPECT_EQ(limbs[0], 0xababababu) << kernelName(variant) << " wrote element " << i;
      }
    }
  }
}

// Both search kernels on tables of 4096, 3001 and 1 elements, about a thousand nonces in all;
// the search at one lane in both gather forms.
TEST(SimulatorTest, SearchKernels) {
  auto& gpu = simulator();
  struct Case {
    std::uint32_t tableSize;
    std::uint64_t baseNonce, count;
  };
  const Case cases[] = {{4096, 0, 260}, {3001, (1ULL << 40) + 3, 230}, {1, 77, 40}};
  for (const char* form : {"GATHER_INDEXES_FIRST=0", "GATHER_INDEXES_FIRST=1"}) {
    const auto library = gpu.context->buildLibraryVariant(kernelLibrarySource(), {form});
    NonceSearchKernel kernel(*gpu.context, SearchKernel::search, std::nullopt, *library, 1);
    for (const auto& c : cases) {
      const auto [table, elements] = hostBuiltTable(c.tableSize);
      std::vector<std::pair<UInt256, std::uint64_t>> hits;
      for (std::uint64_t k = 0; k < c.count; ++k) {
        hits.emplace_back(hitFromTable(elements, kMessage, c.baseNonce + k).hit, c.baseNonce + k);
      }
      std::sort(hits.begin(), hits.end());
      const UInt256 target = hits[c.count / 3].first;  // a third of them qualify
      std::set<std::uint64_t> expected;
      for (const auto& [hit, nonce] : hits) {
        if (hit < target) expected.insert(nonce);
      }
      const auto outcome = gpu.search(kernel, DatasetBuffers{{table.get()}, 32},
                                      UInt256::fromBigEndian(kMessage).limbs(), target, c.baseNonce,
                                      c.tableSize, c.count, 64);
      EXPECT_EQ(outcome.count, expected.size()) << form << " table " << c.tableSize;
      EXPECT_EQ(std::set<std::uint64_t>(outcome.nonces.begin(), outcome.nonces.end()), expected)
          << form << " table " << c.tableSize;
    }
  }
  // The gather alone: exactly the nonce whose sum is the target.
  const auto [table, elements] = hostBuiltTable(3001);
  const std::uint64_t chosen = 421;
  const auto outcome =
      gpu.search(SearchKernel::gatherOnly, *table, UInt256::fromBigEndian(kMessage).limbs(),
                 hitFromTable(elements, kMessage, chosen).sum, 400, 3001, 40, 16);
  EXPECT_EQ(outcome.nonces, std::vector<std::uint64_t>{chosen});
}

// The search on a table split over two buffers of 2048 elements, with the program built for
// that layout.
TEST(SimulatorTest, SplitSearch) {
  auto& gpu = simulator();
  const auto built = hostBuiltTable(3001);
  const auto& whole = built.first;
  const auto& elements = built.second;
  auto low = gpu.context->makeBuffer(32 * 2048, gpu::Storage::deviceOnly);
  auto high = gpu.context->makeBuffer(32 * (3001 - 2048), gpu::Storage::deviceOnly);
  gpu.run([&](gpu::CommandBuffer& c) {
    c.copy(*whole, 0, *low, 0, 32 * 2048);
    c.copy(*whole, 32 * 2048, *high, 0, 32 * (3001 - 2048));
  });
  const auto split = buildSplitSearchLibrary(*gpu.context, 2);
  NonceSearchKernel kernel(*gpu.context, SearchKernel::search, std::nullopt, *split, 2);
  // The hits below the target of the 50th smallest: those nonces exactly.
  std::vector<std::pair<UInt256, std::uint64_t>> hits;
  for (std::uint64_t nonce = 900; nonce < 1050; ++nonce) {
    hits.emplace_back(hitFromTable(elements, kMessage, nonce).hit, nonce);
  }
  std::sort(hits.begin(), hits.end());
  std::set<std::uint64_t> expected;
  for (std::size_t k = 0; k < 49; ++k) expected.insert(hits[k].second);
  const auto ranked =
      gpu.search(kernel, DatasetBuffers{{low.get(), high.get()}, 11},
                 UInt256::fromBigEndian(kMessage).limbs(), hits[49].first, 900, 3001, 150, 32);
  EXPECT_EQ(ranked.count, 49u);
  EXPECT_EQ(std::set<std::uint64_t>(ranked.nonces.begin(), ranked.nonces.end()), expected);
}

// The control: an out-of-bounds write, which the simulator must report (ctest expects its
// report in this test's output).
TEST(SimulatorControl, OutOfBoundsWrite) {
  const auto devices = gpu::allDevices();
  const auto index = gpu::defaultDeviceIndex(devices, std::nullopt);
  ASSERT_TRUE(index);
  gpu::ComputeContext context(devices[*index]);
  context.buildLibrary(R"(
__kernel void pastTheEnd(__global uint* x, ulong count) {
  const ulong i = get_global_id(0);
  if (i < count) x[i + 1] = (uint)i;
})",
                       1);
  auto queue = context.makeQueue();
  auto pipeline = context.makePipeline("pastTheEnd");
  auto buffer = context.makeBuffer(4 * 8, gpu::Storage::deviceOnly);
  auto commands = queue->makeCommandBuffer("control");
  commands->dispatch(*pipeline, {gpu::KernelArgument::of(*buffer)}, 8, 8);
  commands->commit();
  commands->waitUntilCompleted();
}

}  // namespace
}  // namespace vantorick
