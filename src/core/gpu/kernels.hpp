#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/gpu/opencl/compute.hpp"
#include "core/gpu/solver_types.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick {

// Reciprocals for the fast modulo of the search kernels (16 bytes, passed by value).
struct SearchModuloParameters {
  std::uint64_t reciprocal64 = 0;
  std::uint32_t reciprocal32 = 0;
  std::uint32_t padding = 0;

  static SearchModuloParameters forTableSize(std::uint64_t tableSize);
  friend bool operator==(const SearchModuloParameters&, const SearchModuloParameters&) = default;
};
static_assert(sizeof(SearchModuloParameters) == 16);

inline constexpr std::size_t kSearchResultSlots = 256;

std::string_view kernelName(DatasetKernel kernel);
std::string_view kernelName(SearchKernel kernel);

// buildDataset* (dataset, height, tableSize, startIndex, autolykosM, abortFlag, count): element
// startIndex + t for each thread t < count, skipped at or past tableSize, and skipped
// altogether once abortFlag holds a non-zero value.
class DatasetBuildKernel {
 public:
  DatasetBuildKernel(gpu::ComputeContext& context, DatasetKernel kernel,
                     std::optional<std::uint32_t> maxThreadsPerGroup = std::nullopt);
  void encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset, std::uint32_t height,
              std::uint32_t tableSize, std::uint32_t startIndex, const gpu::Buffer& autolykosM,
              const gpu::Buffer& abortFlag, std::uint64_t count, std::uint32_t threadsPerGroup);
  gpu::ComputePipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<gpu::ComputePipeline> pipeline_;
};

// searchNonces / gatherOnlyNonces (dataset, message, target, results, resultCount, baseNonce,
// tableSize, modulo, count): nonces baseNonce + t for each thread t < count.
class NonceSearchKernel {
 public:
  NonceSearchKernel(gpu::ComputeContext& context, SearchKernel kernel,
                    std::optional<std::uint32_t> maxThreadsPerGroup = std::nullopt);
  void encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset,
              const UInt256::Limbs& message, const UInt256::Limbs& target,
              const gpu::Buffer& results, const gpu::Buffer& resultCount, std::uint64_t baseNonce,
              std::uint32_t tableSize, const SearchModuloParameters& modulo, std::uint64_t count,
              std::uint32_t threadsPerGroup);
  gpu::ComputePipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<gpu::ComputePipeline> pipeline_;
};

// Fills a host-visible 8192-byte buffer with M and uploads it; waits for the upload.
void uploadConstantM(gpu::Buffer& buffer, gpu::CommandQueue& queue);
// A host-visible buffer holding M, already uploaded.
std::shared_ptr<gpu::Buffer> makeConstantMBuffer(gpu::ComputeContext& context,
                                                 gpu::CommandQueue& queue);

// The abort flag of one build: zero until the build is being cancelled.
class BuildAbortFlag {
 public:
  explicit BuildAbortFlag(gpu::ComputeContext& context)
      : buffer_(context.makeBuffer(4, gpu::Storage::hostShared)) {}
  void raise() { __atomic_store_n(word(), 1u, __ATOMIC_RELEASE); }
  bool raised() const { return __atomic_load_n(word(), __ATOMIC_ACQUIRE) != 0; }
  const gpu::Buffer& buffer() const { return *buffer_; }

 private:
  std::uint32_t* word() const { return static_cast<std::uint32_t*>(buffer_->contents()); }
  std::shared_ptr<gpu::Buffer> buffer_;
};

}  // namespace vantorick
