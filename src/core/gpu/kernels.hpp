#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

// Where the elements of a dataset live: consecutive buffers of 2^shift elements each (the last
// may be shorter), at most eight; one buffer holds them all when shift is 32.
struct DatasetBuffers {
  static constexpr std::size_t maxBuffers = 8;
  std::vector<const gpu::Buffer*> buffers;
  std::uint32_t shift = 32;
};

// buildDataset* (dataset, height, tableSize, startIndex, autolykosM, abortFlag, bufferFirst,
// count): element startIndex + t for each thread t < count, skipped at or past tableSize, and
// skipped altogether once abortFlag holds a non-zero value; `dataset` holds the elements from
// bufferFirst on.
class DatasetBuildKernel {
 public:
  DatasetBuildKernel(gpu::ComputeContext& context, DatasetKernel kernel,
                     std::optional<std::uint32_t> maxThreadsPerGroup = std::nullopt);
  void encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset, std::uint32_t height,
              std::uint32_t tableSize, std::uint32_t startIndex, const gpu::Buffer& autolykosM,
              const gpu::Buffer& abortFlag, std::uint64_t count, std::uint32_t threadsPerGroup,
              std::uint32_t bufferFirst = 0);
  gpu::ComputePipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<gpu::ComputePipeline> pipeline_;
};

// searchNonces / gatherOnlyNonces (dataset, message, target, results, resultCount, abortFlag,
// baseNonce, tableSize, modulo, [bufferShift, d1 ... d(n-1),] count): nonces baseNonce + t for
// each thread t < count. resultCount holds two words: the candidates found, and the nonces
// skipped because abortFlag was raised when their work-item started. The kernels are compiled
// for a number n of dataset buffers; the one-buffer kernels take neither the shift nor further
// buffers.
class NonceSearchKernel {
 public:
  // The one-buffer kernel of the context's default library.
  NonceSearchKernel(gpu::ComputeContext& context, SearchKernel kernel,
                    std::optional<std::uint32_t> maxThreadsPerGroup = std::nullopt);
  // The kernel of `library`, a variant built for `buffers` dataset buffers.
  NonceSearchKernel(gpu::ComputeContext& context, SearchKernel kernel,
                    std::optional<std::uint32_t> maxThreadsPerGroup, const gpu::Library& library,
                    std::size_t buffers);
  // `dataset` must have exactly datasetBuffers() buffers.
  void encode(gpu::CommandBuffer& commands, const DatasetBuffers& dataset,
              const UInt256::Limbs& message, const UInt256::Limbs& target,
              const gpu::Buffer& results, const gpu::Buffer& resultCount,
              const gpu::Buffer& abortFlag, std::uint64_t baseNonce, std::uint32_t tableSize,
              const SearchModuloParameters& modulo, std::uint64_t count,
              std::uint32_t threadsPerGroup);
  // A dataset in one buffer.
  void encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset,
              const UInt256::Limbs& message, const UInt256::Limbs& target,
              const gpu::Buffer& results, const gpu::Buffer& resultCount,
              const gpu::Buffer& abortFlag, std::uint64_t baseNonce, std::uint32_t tableSize,
              const SearchModuloParameters& modulo, std::uint64_t count,
              std::uint32_t threadsPerGroup) {
    encode(commands, DatasetBuffers{{&dataset}, 32}, message, target, results, resultCount,
           abortFlag, baseNonce, tableSize, modulo, count, threadsPerGroup);
  }
  gpu::ComputePipeline& pipeline() { return *pipeline_; }
  std::size_t datasetBuffers() const { return buffers_; }

 private:
  std::unique_ptr<gpu::ComputePipeline> pipeline_;
  std::size_t buffers_ = 1;
};

// The kernel library built for a dataset held in `buffers` buffers (2 to 8): only the
// search kernels, at the context's lane width.
std::shared_ptr<gpu::Library> buildSplitSearchLibrary(gpu::ComputeContext& context,
                                                      std::size_t buffers);

// One search kernel for every dataset layout in use: the program of a layout is built the
// first time it is asked for and kept, so that a new dataset of the same layout compiles
// nothing. The one-buffer kernel comes from the context's default library. Thread-safe.
class SearchKernelVariants {
 public:
  SearchKernelVariants(gpu::ComputeContext& context, SearchKernel kernel,
                       std::optional<std::uint32_t> maxThreadsPerGroup)
      : context_(context), kernel_(kernel), maxThreadsPerGroup_(maxThreadsPerGroup) {}
  // Builds the variant on first use (GPUError on failure). `buffers` is 1 to 8.
  NonceSearchKernel& forBuffers(std::size_t buffers);
  // Programs built so far for split layouts.
  std::size_t splitProgramsBuilt();

 private:
  gpu::ComputeContext& context_;
  const SearchKernel kernel_;
  const std::optional<std::uint32_t> maxThreadsPerGroup_;
  std::mutex mutex_;  // guards kernels_ and splitProgramsBuilt_
  std::map<std::size_t, std::unique_ptr<NonceSearchKernel>> kernels_;
  std::size_t splitProgramsBuilt_ = 0;
};

// Fills a host-visible 8192-byte buffer with M and uploads it; waits for the upload.
void uploadConstantM(gpu::Buffer& buffer, gpu::CommandQueue& queue);
// A host-visible buffer holding M, already uploaded.
std::shared_ptr<gpu::Buffer> makeConstantMBuffer(gpu::ComputeContext& context,
                                                 gpu::CommandQueue& queue);

// The abort flag of one build, or of one generation of searches: zero until their work is
// dropped. The host's store reaches kernels already running on devices that share memory
// with the host; other devices need the value written by a command as well.
class AbortFlag {
 public:
  explicit AbortFlag(gpu::ComputeContext& context)
      : buffer_(context.makeBuffer(4, gpu::Storage::hostShared)) {}
  void raise() { __atomic_store_n(word(), 1u, __ATOMIC_RELEASE); }
  bool raised() const { return __atomic_load_n(word(), __ATOMIC_ACQUIRE) != 0; }
  const gpu::Buffer& buffer() const { return *buffer_; }

 private:
  std::uint32_t* word() const { return static_cast<std::uint32_t*>(buffer_->contents()); }
  std::shared_ptr<gpu::Buffer> buffer_;
};

}  // namespace vantorick
