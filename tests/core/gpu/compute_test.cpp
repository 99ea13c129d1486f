/*
 * Drives two failures of the OpenCL layer and checks how each reaches the caller. A refused
 * enqueue is kept in the command buffer and read through error() after the wait, while a refused
 * buffer throws a GPUError at once.
 */
#include "core/gpu/opencl/compute.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "gpu_harness.hpp"

namespace vantorick {
namespace {

using testing_support::GpuHarness;

// An enqueue that fails part-way must not finish the command buffer while the commands
// already enqueued still write into their buffers.
TEST(CommandBufferTest, FailedEnqueueFinishesAfterTheEnqueuedCommands) {
  auto& gpu = GpuHarness::forLanes(1);
  constexpr std::uint64_t kBytes = 64ULL << 20;
  auto device = gpu.context->makeBuffer(kBytes, gpu::Storage::deviceOnly);
  auto host = gpu.context->makeBuffer(kBytes, gpu::Storage::hostVisible);
  for (int round = 0; round < 3; ++round) {
    // The buffers outlive the rounds, so each round needs its own pattern: data left by the round
    // before cannot pass for this round's download.
    const std::uint32_t pattern = 0xa5a5a500u + static_cast<std::uint32_t>(round);
    auto commands = gpu.queue->makeCommandBuffer("partial");
    commands->fill(*device, 0, kBytes, pattern);
    commands->copy(*device, 0, *host, 0, kBytes);
    commands->download(*host, 0, kBytes);
    commands->copy(*device, kBytes, *host, 0, 32);  // past the end: refused at enqueue
    std::atomic<bool> sawTheDownload = false;
    // The handler writes a local by reference, and the check below reads it right after the wait,
    // so it relies on handlers having run when waitUntilCompleted returns.
    commands->addCompletedHandler([&](gpu::CommandBuffer&) {
      std::uint32_t last = 0;
      std::memcpy(&last, static_cast<const std::byte*>(host->contents()) + kBytes - 4, 4);
      sawTheDownload = last == pattern;
    });
    commands->commit();
    commands->waitUntilCompleted();
    ASSERT_TRUE(commands->error());
    EXPECT_NE(commands->error()->find("enqueue failed"), std::string::npos) << *commands->error();
    EXPECT_TRUE(sawTheDownload) << "round " << round;
  }
}

TEST(CommandBufferTest, BufferRefusalIsAnAllocationError) {
  auto& gpu = GpuHarness::forLanes(1);
  try {
    gpu.context->makeBuffer(UINT64_MAX / 2, gpu::Storage::deviceOnly);
    FAIL() << "a buffer of 2^63 bytes was accepted";
  } catch (const gpu::GPUError& error) {
    EXPECT_EQ(error.kind(), gpu::GPUError::Kind::allocation);
    // The error carries the size exactly as it was requested.
    EXPECT_EQ(error.bytes(), UINT64_MAX / 2);
  }
}

}  // namespace
}  // namespace vantorick
