#include <CL/cl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "callback_lock_shim.hpp"
#include "core/gpu/device_selection.hpp"
#include "core/gpu/opencl/compute.hpp"
#include "core/gpu/opencl/device.hpp"

// The completion path on an implementation that holds a lock during event callbacks (the shim
// linked into this program). A call from inside a callback would block for ever: the shim
// reports it first, and a test that sees one fails and ends the program, which can no longer
// finish.
namespace vantorick {
namespace {

namespace shim = testing_support::callback_lock;

constexpr std::chrono::seconds kBackstop{120};

const char* kDoubleSource = R"(
__kernel void twice(__global uint* x, ulong count) {
  const ulong i = get_global_id(0);
  if (i < count) x[i] *= 2u;
})";

struct Fixture {
  std::unique_ptr<gpu::ComputeContext> context;
  std::unique_ptr<gpu::CommandQueue> queue;

  Fixture() {
    const auto devices = gpu::allDevices();
    const auto index = gpu::defaultDeviceIndex(devices, std::nullopt);
    if (!index) throw std::runtime_error("no OpenCL device");
    context = std::make_unique<gpu::ComputeContext>(devices[*index]);
    context->buildLibrary(kDoubleSource, 1);
    queue = context->makeQueue();
  }
};

// Commits and waits for the handlers. A watchdog fails the test and ends the program when an
// OpenCL call is made on a callback's thread (which may be this one: an implementation can
// call back from inside clSetEventCallback) or nothing completes.
void commitAndAwait(gpu::CommandBuffer& commands) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  commands.addCompletedHandler([done](gpu::CommandBuffer&) {
    *done = true;
    shim::wake();
  });
  std::thread watchdog([done] {
    const bool settled = shim::waitUntil([&] { return done->load(); }, kBackstop);
    const auto calls = shim::observations().callsOnCallbackThreads;
    if (settled && calls.empty()) return;
    std::fprintf(stderr, "FAILED: %s\n",
                 calls.empty() ? "the command buffer never completed"
                               : (calls.front() + " was called on a callback thread").c_str());
    std::fflush(stdout);
    std::_Exit(1);
  });
  commands.commit();
  commands.waitUntilCompleted();
  watchdog.join();
}

// Every kind of command, a kernel's timestamps and a failed command, with all the queries and
// releases on threads of ours.
TEST(CallbackLockTest, CompletionMakesNoOpenCLCallOnTheCallbackThread) {
  Fixture gpu;
  auto pipeline = gpu.context->makePipeline("twice");
  constexpr std::uint32_t kCount = 1000;
  for (int round = 0; round < 3; ++round) {
    auto device = gpu.context->makeBuffer(4 * kCount, gpu::Storage::deviceOnly);
    auto host = gpu.context->makeBuffer(4 * kCount, gpu::Storage::hostVisible);
    auto* words = static_cast<std::uint32_t*>(host->contents());
    for (std::uint32_t i = 0; i < kCount; ++i) words[i] = i + static_cast<std::uint32_t>(round);
    auto commands = gpu.queue->makeCommandBuffer("lock");
    commands->upload(*host, 0, 4 * kCount);
    commands->copy(*host, 0, *device, 0, 4 * kCount);
    commands->dispatch(*pipeline, {gpu::KernelArgument::of(*device)}, kCount, 64);
    commands->fill(*host, 0, 4 * kCount, 0);
    commands->copy(*device, 0, *host, 0, 4 * kCount);
    commands->download(*host, 0, 4 * kCount);
    commitAndAwait(*commands);
    ASSERT_FALSE(commands->error()) << *commands->error();
    for (std::uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(words[i], 2 * (i + static_cast<std::uint32_t>(round))) << i;
    }
    EXPECT_GT(commands->gpuStartTime(), 0);
    EXPECT_LE(commands->gpuStartTime(), commands->gpuEndTime());
  }
  // The buffers above and their events were released by now, some on the completion thread.
  EXPECT_GE(shim::observations().callbacksRun, 3);
  EXPECT_TRUE(shim::observations().callsOnCallbackThreads.empty());
}

// An implementation that ran the commands before the callback was set, and does not call back
// for a status already reached.
TEST(CallbackLockTest, CommandsCompletedBeforeTheCallbackWasSetStillComplete) {
  Fixture gpu;
  shim::setDropCallbacksOfCompletedEvents(true);
  auto host = gpu.context->makeBuffer(64, gpu::Storage::hostVisible);
  auto commands = gpu.queue->makeCommandBuffer("done early");
  commands->fill(*host, 0, 64, 0x01020304u);
  commands->download(*host, 0, 64);
  commitAndAwait(*commands);
  shim::setDropCallbacksOfCompletedEvents(false);
  ASSERT_FALSE(commands->error()) << *commands->error();
  std::uint32_t last = 0;
  std::memcpy(&last, static_cast<const std::byte*>(host->contents()) + 60, 4);
  EXPECT_EQ(last, 0x01020304u);
}

// The control: a callback that queries its own event, as completion callbacks used to, is
// caught by the shim (and would never return).
void CL_CALLBACK queryOwnEvent(cl_event event, cl_int, void*) {
  cl_int status = 0;
  clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
}

void queryFromInsideACallback() {
  // On a thread of its own: an implementation may run the callback inside clSetEventCallback.
  std::thread([] {
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_int status = clGetPlatformIDs(1, &platform, nullptr);
    if (status == CL_SUCCESS) {
      status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    }
    if (status != CL_SUCCESS) std::_Exit(2);
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &status);
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &status);
    const cl_uint pattern = 7;
    cl_event event = nullptr;
    clEnqueueFillBuffer(queue, buffer, &pattern, sizeof pattern, 0, 64, 0, nullptr, &event);
    clSetEventCallback(event, CL_COMPLETE, queryOwnEvent, nullptr);
    clFlush(queue);
  }).detach();
  shim::waitUntil([] { return false; }, kBackstop);
  std::_Exit(shim::observations().callsOnCallbackThreads.empty() ? 1 : 3);
}

TEST(CallbackLockDeathTest, AQueryFromInsideACallbackIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(queryFromInsideACallback(), testing::ExitedWithCode(3),
              "clGetEventInfo called on a callback thread");
}

}  // namespace
}  // namespace vantorick
