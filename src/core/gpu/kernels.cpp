/*
 * Turns typed requests for dataset builds and nonce searches into dispatches of named OpenCL
 * kernels. A wrapper object makes its pipeline once from a kernel name; its encode then lays out
 * the arguments by position and records a dispatch in the caller's command buffer, which runs
 * nothing until that buffer is committed. SearchKernelVariants picks the search wrapper by the
 * number of dataset buffers and compiles a further library when there is more than one. Dataset
 * builds read the constant M from a buffer that must be uploaded beforehand; the helpers at the
 * end do that and wait for it.
 */
#include "core/gpu/kernels.hpp"

#include <cstring>

#include "core/pow/autolykos.hpp"
#include "kernels/kernel_library.hpp"

namespace vantorick {

// Both fields are rounded-down quotients, 2^64 / n and 2^32 / n. As 2^64 does not fit in 64 bits,
// 2^64 - 1 is divided instead, which gives the same quotient unless n is a power of two, where it
// is one too low. For n = 8, (2^64 - 1) / 8 is 2^61 - 1, and the added 1 makes it 2^61.
SearchModuloParameters SearchModuloParameters::forTableSize(std::uint64_t n) {
  SearchModuloParameters p;
  // Zero has no quotient, and for 1 neither quotient would fit its field, so both stay zero.
  if (n < 2) return p;
  const bool powerOfTwo = (n & (n - 1)) == 0;
  p.reciprocal64 = ~std::uint64_t{0} / n + (powerOfTwo ? 1 : 0);
  p.reciprocal32 = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / n);
  return p;
}

std::string_view kernelName(DatasetKernel kernel) {
  switch (kernel) {
    case DatasetKernel::baseline:
      return "buildDataset";
    case DatasetKernel::u32Pair:
      return "buildDatasetU32Pair";
    case DatasetKernel::u32PairInlineM:
      return "buildDatasetU32PairInlineM";
    case DatasetKernel::u32PairScalarM:
      return "buildDatasetU32PairScalarM";
  }
  return {};
}

std::string_view kernelName(SearchKernel kernel) {
  return kernel == SearchKernel::search ? "searchNonces" : "gatherOnlyNonces";
}

DatasetBuildKernel::DatasetBuildKernel(gpu::ComputeContext& context, DatasetKernel kernel,
                                       std::optional<std::uint32_t> maxThreadsPerGroup)
    : pipeline_(context.makePipeline(std::string(kernelName(kernel)), maxThreadsPerGroup)) {}

void DatasetBuildKernel::encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset,
                                std::uint32_t height, std::uint32_t tableSize,
                                std::uint32_t startIndex, const gpu::Buffer& autolykosM,
                                const gpu::Buffer& abortFlag, std::uint64_t count,
                                std::uint32_t threadsPerGroup, std::uint32_t bufferFirst) {
  using gpu::KernelArgument;
  // The thread count is missing from this list because dispatch appends it as the last argument;
  // adding it here would bind one argument too many.
  commands.dispatch(
      *pipeline_,
      {KernelArgument::of(dataset), KernelArgument::value<std::uint32_t>(height),
       KernelArgument::value<std::uint32_t>(tableSize),
       KernelArgument::value<std::uint32_t>(startIndex), KernelArgument::of(autolykosM),
       KernelArgument::of(abortFlag), KernelArgument::value<std::uint32_t>(bufferFirst)},
      count, threadsPerGroup);
}

NonceSearchKernel::NonceSearchKernel(gpu::ComputeContext& context, SearchKernel kernel,
                                     std::optional<std::uint32_t> maxThreadsPerGroup)
    : pipeline_(context.makePipeline(std::string(kernelName(kernel)), maxThreadsPerGroup)) {}

NonceSearchKernel::NonceSearchKernel(gpu::ComputeContext& context, SearchKernel kernel,
                                     std::optional<std::uint32_t> maxThreadsPerGroup,
                                     const gpu::Library& library, std::size_t buffers)
    : pipeline_(
          context.makePipeline(std::string(kernelName(kernel)), maxThreadsPerGroup, &library)),
      buffers_(buffers) {}

void NonceSearchKernel::encode(gpu::CommandBuffer& commands, const DatasetBuffers& dataset,
                               const UInt256::Limbs& message, const UInt256::Limbs& target,
                               const gpu::Buffer& results, const gpu::Buffer& resultCount,
                               const gpu::Buffer& abortFlag, std::uint64_t baseNonce,
                               std::uint32_t tableSize, const SearchModuloParameters& modulo,
                               std::uint64_t count, std::uint32_t threadsPerGroup) {
  using gpu::KernelArgument;
  // Arguments are bound by position, so a different number of buffers would put the later ones in
  // the wrong places. The check comes before anything is recorded.
  if (dataset.buffers.size() != buffers_) {
    throw gpu::GPUError(gpu::GPUError::Kind::failed,
                        pipeline_->name() + " is compiled for " + std::to_string(buffers_) +
                            " dataset buffers, not " + std::to_string(dataset.buffers.size()));
  }
  // Passed as the kernel's uint8 vectors: eight 32-bit words, most significant first.
  const std::array<std::uint32_t, 8> messageWords = message;
  const std::array<std::uint32_t, 8> targetWords = target;
  std::vector<KernelArgument> arguments{KernelArgument::of(*dataset.buffers[0]),
                                        KernelArgument::value(messageWords),
                                        KernelArgument::value(targetWords),
                                        KernelArgument::of(results),
                                        KernelArgument::of(resultCount),
                                        KernelArgument::of(abortFlag),
                                        KernelArgument::value<std::uint64_t>(baseNonce),
                                        KernelArgument::value<std::uint32_t>(tableSize),
                                        KernelArgument::value(modulo)};
  // With three buffers, arguments 0 to 8 are those above, 9 is the shift, 10 and 11 are the
  // further buffers, and dispatch adds the count as 12. With one buffer the count is argument 9.
  if (buffers_ > 1) {
    arguments.push_back(KernelArgument::value<std::uint32_t>(dataset.shift));
    for (std::size_t b = 1; b < buffers_; ++b) {
      arguments.push_back(KernelArgument::of(*dataset.buffers[b]));
    }
  }
  commands.dispatch(*pipeline_, std::move(arguments), count, threadsPerGroup);
}

std::shared_ptr<gpu::Library> buildSplitSearchLibrary(gpu::ComputeContext& context,
                                                      std::size_t buffers) {
  return context.buildLibraryVariant(kernelLibrarySource(),
                                     {"DATASET_BUFFERS=" + std::to_string(buffers)});
}

NonceSearchKernel& SearchKernelVariants::forBuffers(std::size_t buffers) {
  // Held during the compile as well, so two callers asking for the same layout build it once and
  // the second waits.
  std::lock_guard lock(mutex_);
  // If building throws, the entry stays null and the next call tries again. Entries are never
  // erased, so the returned reference lasts as long as this object.
  auto& kernel = kernels_[buffers];
  if (!kernel) {
    if (buffers == 1) {
      kernel = std::make_unique<NonceSearchKernel>(context_, kernel_, maxThreadsPerGroup_);
    } else {
      const auto library = buildSplitSearchLibrary(context_, buffers);
      kernel = std::make_unique<NonceSearchKernel>(context_, kernel_, maxThreadsPerGroup_, *library,
                                                   buffers);
      splitProgramsBuilt_ += 1;
    }
  }
  return *kernel;
}

std::size_t SearchKernelVariants::splitProgramsBuilt() {
  std::lock_guard lock(mutex_);
  return splitProgramsBuilt_;
}

void uploadConstantM(gpu::Buffer& buffer, gpu::CommandQueue& queue) {
  const auto m = AutolykosV2::constantM();
  // This fills only the host side of the buffer, which must hold at least m.size() bytes; the
  // upload below carries it to the device.
  std::memcpy(buffer.contents(), m.data(), m.size());
  auto commands = queue.makeCommandBuffer("autolykosM upload");
  commands->upload(buffer, 0, m.size());
  commands->commit();
  commands->waitUntilCompleted();
  // Read only after the wait, because the error is set when the command buffer finishes.
  if (commands->error()) {
    throw gpu::GPUError(gpu::GPUError::Kind::failed, "upload of M: " + *commands->error());
  }
}

std::shared_ptr<gpu::Buffer> makeConstantMBuffer(gpu::ComputeContext& context,
                                                 gpu::CommandQueue& queue) {
  auto buffer = context.makeBuffer(AutolykosV2::constantM().size(), gpu::Storage::hostVisible);
  uploadConstantM(*buffer, queue);
  return buffer;
}

}  // namespace vantorick
