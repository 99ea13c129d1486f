#include "core/gpu/kernels.hpp"

#include <cstring>

#include "core/gpu/solver_error.hpp"
#include "core/pow/autolykos.hpp"

namespace vantorick {

SearchModuloParameters SearchModuloParameters::forTableSize(std::uint64_t n) {
  SearchModuloParameters p;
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

DatasetBuildKernel::DatasetBuildKernel(gpu::ComputeContext& context, DatasetKernel kernel)
    : pipeline_(context.makePipeline(std::string(kernelName(kernel)))) {}

void DatasetBuildKernel::encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset,
                                std::uint32_t height, std::uint32_t tableSize,
                                std::uint32_t startIndex, const gpu::Buffer& autolykosM,
                                const gpu::Buffer& abortFlag, std::uint64_t count,
                                std::uint32_t threadsPerGroup) {
  using gpu::KernelArgument;
  commands.dispatch(
      *pipeline_,
      {KernelArgument::of(dataset), KernelArgument::value<cl_uint>(height),
       KernelArgument::value<cl_uint>(tableSize), KernelArgument::value<cl_uint>(startIndex),
       KernelArgument::of(autolykosM), KernelArgument::of(abortFlag)},
      count, threadsPerGroup);
}

NonceSearchKernel::NonceSearchKernel(gpu::ComputeContext& context, SearchKernel kernel)
    : pipeline_(context.makePipeline(std::string(kernelName(kernel)))) {}

void NonceSearchKernel::encode(gpu::CommandBuffer& commands, const gpu::Buffer& dataset,
                               const UInt256::Limbs& message, const UInt256::Limbs& target,
                               const gpu::Buffer& results, const gpu::Buffer& resultCount,
                               std::uint64_t baseNonce, std::uint32_t tableSize,
                               const SearchModuloParameters& modulo, std::uint64_t count,
                               std::uint32_t threadsPerGroup) {
  using gpu::KernelArgument;
  cl_uint8 messageWords, targetWords;
  std::memcpy(&messageWords, message.data(), sizeof messageWords);
  std::memcpy(&targetWords, target.data(), sizeof targetWords);
  commands.dispatch(*pipeline_,
                    {KernelArgument::of(dataset), KernelArgument::value(messageWords),
                     KernelArgument::value(targetWords), KernelArgument::of(results),
                     KernelArgument::of(resultCount), KernelArgument::value<cl_ulong>(baseNonce),
                     KernelArgument::value<cl_uint>(tableSize), KernelArgument::value(modulo)},
                    count, threadsPerGroup);
}

std::shared_ptr<gpu::Buffer> makeConstantMBuffer(gpu::ComputeContext& context,
                                                 gpu::CommandQueue& queue) {
  const auto m = AutolykosV2::constantM();
  auto buffer = context.makeBuffer(m.size(), gpu::Storage::hostVisible);
  std::memcpy(buffer->contents(), m.data(), m.size());
  auto commands = queue.makeCommandBuffer("autolykosM upload");
  commands->upload(*buffer, 0, m.size());
  commands->commit();
  commands->waitUntilCompleted();
  if (commands->error()) throw MetalSolverError::commandEncoding();
  return buffer;
}

}  // namespace vantorick
