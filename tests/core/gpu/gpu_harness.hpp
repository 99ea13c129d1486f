#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/gpu/device_selection.hpp"
#include "core/gpu/kernels.hpp"
#include "core/gpu/opencl/compute.hpp"
#include "core/gpu/opencl/device.hpp"
#include "core/pow/autolykos.hpp"
#include "core/pow/blake2b256.hpp"
#include "core/common/bytes.hpp"
#include "kernels/kernel_library.hpp"

namespace vantorick::testing_support {

// The lane widths the kernel tests run at. Wider lanes change only the OpenCL code, which
// sanitizers do not see, so sanitizer builds test lane width 1 alone.
inline std::vector<int> testedLaneWidths() {
  if (VANTORICK_HEAVY_GPU_CASES) return {1, 8, 16};
  return {1};
}

// The default OpenCL device with the kernel library built for one lane width.
struct GpuHarness {
  std::unique_ptr<gpu::ComputeContext> context;
  std::unique_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Buffer> constantM;
  std::unique_ptr<AbortFlag> noAbort;  // never raised

  explicit GpuHarness(int lanes) {
    const auto devices = gpu::allDevices();
    const auto index = gpu::defaultDeviceIndex(devices, std::nullopt);
    if (!index) throw std::runtime_error("no OpenCL device");
    context = std::make_unique<gpu::ComputeContext>(devices[*index]);
    context->buildLibrary(kernelLibrarySource(), lanes);
    queue = context->makeQueue();
    constantM = makeConstantMBuffer(*context, *queue);
    noAbort = std::make_unique<AbortFlag>(*context);
  }

  // Built once per lane width and shared by the tests of one executable.
  static GpuHarness& forLanes(int lanes) {
    static std::map<int, std::unique_ptr<GpuHarness>> harnesses;
    auto& slot = harnesses[lanes];
    if (!slot) slot = std::make_unique<GpuHarness>(lanes);
    return *slot;
  }

  void run(const std::function<void(gpu::CommandBuffer&)>& encode) {
    auto commands = queue->makeCommandBuffer("test");
    encode(*commands);
    commands->commit();
    commands->waitUntilCompleted();
    ASSERT_FALSE(commands->error()) << *commands->error();
  }

  // Elements [first, first + count) of a dataset, copied back to the host.
  std::vector<UInt256> readElements(const gpu::Buffer& dataset, std::uint64_t first,
                                    std::uint64_t count) {
    auto host = context->makeBuffer(32 * count, gpu::Storage::hostVisible);
    run([&](gpu::CommandBuffer& c) {
      c.copy(dataset, 32 * first, *host, 0, 32 * count);
      c.download(*host, 0, 32 * count);
    });
    std::vector<UInt256> elements(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      UInt256::Limbs limbs;
      std::memcpy(limbs.data(), static_cast<const std::byte*>(host->contents()) + 32 * i, 32);
      elements[i] = UInt256(limbs);
    }
    return elements;
  }

  // A complete dataset of a small table, built with the given variant.
  std::shared_ptr<gpu::Buffer> buildDataset(DatasetKernel variant, std::uint32_t height,
                                            std::uint32_t tableSize) {
    auto dataset = context->makeBuffer(32ULL * tableSize, gpu::Storage::deviceOnly);
    DatasetBuildKernel kernel(*context, variant);
    run([&](gpu::CommandBuffer& c) {
      kernel.encode(c, *dataset, height, tableSize, 0, *constantM, noAbort->buffer(), tableSize,
                    256);
    });
    return dataset;
  }

  struct SearchOutcome {
    std::uint32_t count;
    std::vector<std::uint64_t> nonces;  // the stored slots, at most 256
    std::uint32_t skipped;              // nonces not searched: the abort flag was up
  };

  SearchOutcome search(SearchKernel variant, const gpu::Buffer& dataset,
                       const UInt256::Limbs& message, const UInt256& target,
                       std::uint64_t baseNonce, std::uint32_t tableSize, std::uint64_t count,
                       std::uint32_t threadsPerGroup = 128, const AbortFlag* abort = nullptr) {
    NonceSearchKernel kernel(*context, variant);
    return search(kernel, DatasetBuffers{{&dataset}, 32}, message, target, baseNonce, tableSize,
                  count, threadsPerGroup, abort);
  }

  // A search with a kernel compiled for the dataset's layout.
  SearchOutcome search(NonceSearchKernel& kernel, const DatasetBuffers& dataset,
                       const UInt256::Limbs& message, const UInt256& target,
                       std::uint64_t baseNonce, std::uint32_t tableSize, std::uint64_t count,
                       std::uint32_t threadsPerGroup = 128, const AbortFlag* abort = nullptr) {
    auto results = context->makeBuffer(8 * kSearchResultSlots, gpu::Storage::hostVisible);
    auto counter = context->makeBuffer(8, gpu::Storage::hostVisible);
    std::memset(counter->contents(), 0, 8);
    run([&](gpu::CommandBuffer& c) {
      c.upload(*counter, 0, 8);
      kernel.encode(c, dataset, message, target.limbs(), *results, *counter,
                    (abort ? abort : noAbort.get())->buffer(), baseNonce, tableSize,
                    SearchModuloParameters::forTableSize(tableSize), count, threadsPerGroup);
      c.download(*counter, 0, 8);
      c.download(*results, 0, 8 * kSearchResultSlots);
    });
    SearchOutcome outcome{};
    std::memcpy(&outcome.count, counter->contents(), 4);
    std::memcpy(&outcome.skipped, static_cast<const std::byte*>(counter->contents()) + 4, 4);
    const auto* slots = static_cast<const std::uint64_t*>(results->contents());
    outcome.nonces.assign(slots, slots + std::min<std::uint32_t>(outcome.count, 256));
    return outcome;
  }
};

inline Bytes nonceBytes(std::uint64_t nonce) {
  Bytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  return bytes;
}

// The hit and the 256-bit sum of a nonce from a table of elements already on the host
// (the same steps as AutolykosV2::hit, with the table read instead of recomputed).
struct TableHit {
  UInt256 sum;
  UInt256 hit;
};

inline TableHit hitFromTable(const std::vector<UInt256>& table, const Bytes& message,
                             std::uint64_t nonce) {
  const auto n = static_cast<std::uint64_t>(table.size());
  Bytes input = message;
  const Bytes nb = nonceBytes(nonce);
  input.insert(input.end(), nb.begin(), nb.end());
  const auto h1 = Blake2b256::hash(input);
  std::uint64_t tail = 0;
  for (int i = 24; i < 32; ++i) tail = tail << 8 | h1[i];
  const auto element = table[tail % n].bigEndianBytes();
  Bytes seed(element.begin() + 1, element.end());
  seed.insert(seed.end(), input.begin(), input.end());
  TableHit result;
  for (const auto index : AutolykosV2::indexes(seed, static_cast<std::int64_t>(n))) {
    result.sum.add(table[index]);
  }
  result.hit = UInt256::fromBigEndian(Blake2b256::hash(result.sum.bigEndianBytes()));
  return result;
}

}  // namespace vantorick::testing_support
