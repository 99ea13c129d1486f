#include "core/gpu/opencl/compute.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/gpu/solver_error.hpp"

namespace vantorick::gpu {

int defaultLanes(const DeviceFacts& facts) {
  return facts.kind == DeviceKind::cpu ? 8 : 1;
}

ComputeContext::ComputeContext(const Device& device) : device_(device) {
  cl_int status = CL_SUCCESS;
  const cl_context_properties properties[] = {
      CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(device.platform), 0};
  context_ = ContextHandle(clCreateContext(properties, 1, &device.id, nullptr, nullptr, &status));
  check(status, "clCreateContext");
}

std::shared_ptr<Buffer> ComputeContext::makeBuffer(std::uint64_t length, Storage storage) {
  auto buffer = std::make_shared<Buffer>();
  cl_int status = CL_SUCCESS;
  void* host = nullptr;
  cl_mem_flags flags = CL_MEM_READ_WRITE;
  if (storage == Storage::hostVisible) flags |= CL_MEM_ALLOC_HOST_PTR;
  if (storage == Storage::hostShared) {
    const std::uint64_t rounded = (length + 4095) / 4096 * 4096;
    buffer->shared_.reset(static_cast<std::byte*>(std::aligned_alloc(4096, rounded)));
    if (!buffer->shared_) throw OpenCLError("aligned_alloc", CL_OUT_OF_HOST_MEMORY);
    std::memset(buffer->shared_.get(), 0, rounded);
    host = buffer->shared_.get();
    flags |= CL_MEM_USE_HOST_PTR;
  }
  buffer->mem_ = MemHandle(clCreateBuffer(context_.get(), flags, length, host, &status));
  check(status, "clCreateBuffer");
  buffer->length_ = length;
  buffer->storage_ = storage;
  if (storage == Storage::hostVisible) {
    buffer->mirror_ = std::make_unique<std::byte[]>(length);
  }
  return buffer;
}

std::unique_ptr<CommandQueue> ComputeContext::makeQueue() {
  auto queue = std::unique_ptr<CommandQueue>(new CommandQueue());
  cl_int status = CL_SUCCESS;
  queue->queue_ = QueueHandle(
      clCreateCommandQueue(context_.get(), device_.id, CL_QUEUE_PROFILING_ENABLE, &status));
  if (status != CL_SUCCESS) throw MetalSolverError::noDevice();
  return queue;
}

void ComputeContext::buildLibrary(const std::string& source, int lanes) {
  const char* text = source.c_str();
  const std::size_t length = source.size();
  cl_int status = CL_SUCCESS;
  ProgramHandle program(clCreateProgramWithSource(context_.get(), 1, &text, &length, &status));
  if (status != CL_SUCCESS)
    throw MetalSolverError::pipeline(
        OpenCLError("clCreateProgramWithSource", status).description());
  const std::string options = "-cl-std=CL1.2 -w -DLANES=" + std::to_string(lanes);
  status = clBuildProgram(program.get(), 1, &device_.id, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) {
    std::size_t logSize = 0;
    clGetProgramBuildInfo(program.get(), device_.id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
    std::string log(logSize, '\0');
    clGetProgramBuildInfo(program.get(), device_.id, CL_PROGRAM_BUILD_LOG, logSize, log.data(),
                          nullptr);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    throw MetalSolverError::pipeline(statusText(status) + "\n" + log);
  }
  program_ = std::move(program);
  lanes_ = lanes;
}

std::unique_ptr<ComputePipeline> ComputeContext::makePipeline(const std::string& name) {
  cl_int status = CL_SUCCESS;
  KernelHandle kernel(clCreateKernel(program_.get(), name.c_str(), &status));
  if (status == CL_INVALID_KERNEL_NAME) throw MetalSolverError::functionMissing(name);
  if (status != CL_SUCCESS) {
    throw MetalSolverError::pipeline(OpenCLError("clCreateKernel", status).description());
  }
  auto pipeline = std::make_unique<ComputePipeline>();
  std::size_t workGroup = 1, multiple = 1;
  clGetKernelWorkGroupInfo(kernel.get(), device_.id, CL_KERNEL_WORK_GROUP_SIZE, sizeof workGroup,
                           &workGroup, nullptr);
  clGetKernelWorkGroupInfo(kernel.get(), device_.id, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                           sizeof multiple, &multiple, nullptr);
  pipeline->name_ = name;
  pipeline->lanes_ = lanes_;
  pipeline->workGroupLimit_ = std::max<std::size_t>(workGroup, 1);
  pipeline->maxThreads_ = static_cast<std::uint32_t>(pipeline->workGroupLimit_ * lanes_);
  pipeline->executionWidth_ =
      static_cast<std::uint32_t>(std::max<std::size_t>(multiple, 1) * lanes_);
  pipeline->kernel_ = std::move(kernel);
  return pipeline;
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer(std::string label) {
  auto buffer = std::shared_ptr<CommandBuffer>(new CommandBuffer(queue_));
  buffer->label = std::move(label);
  return buffer;
}

CommandBuffer::CommandBuffer(QueueHandle queue) : queue_(std::move(queue)) {}

void CommandBuffer::dispatch(ComputePipeline& pipeline, std::vector<KernelArgument> arguments,
                             std::uint64_t threads, std::uint32_t threadsPerGroup) {
  if (threads == 0) return;
  const std::uint64_t lanes = static_cast<std::uint64_t>(pipeline.lanes_);
  const std::uint64_t items = (threads + lanes - 1) / lanes;
  const std::size_t local = std::clamp<std::size_t>(
      std::max<std::uint64_t>(threadsPerGroup / lanes, 1), 1, pipeline.workGroupLimit_);
  const std::size_t global = static_cast<std::size_t>((items + local - 1) / local * local);
  arguments.push_back(KernelArgument::value<cl_ulong>(threads));
  auto queue = queue_;
  commands_.push_back(
      [&pipeline, arguments = std::move(arguments), global, local, queue](cl_event* event) {
        std::lock_guard lock(pipeline.encodeMutex_);
        for (cl_uint i = 0; i < arguments.size(); ++i) {
          const auto& a = arguments[i];
          const cl_int status =
              a.buffer ? clSetKernelArg(pipeline.kernel_.get(), i, sizeof(cl_mem), &a.buffer)
                       : clSetKernelArg(pipeline.kernel_.get(), i, a.bytes.size(), a.bytes.data());
          if (status != CL_SUCCESS) return status;
        }
        return clEnqueueNDRangeKernel(queue.get(), pipeline.kernel_.get(), 1, nullptr, &global,
                                      &local, 0, nullptr, event);
      });
  isDispatch_.push_back(true);
}

void CommandBuffer::copy(const Buffer& source, std::uint64_t sourceOffset,
                         const Buffer& destination, std::uint64_t destinationOffset,
                         std::uint64_t size) {
  cl_mem from = source.mem(), to = destination.mem();
  auto queue = queue_;
  commands_.push_back([=](cl_event* event) {
    return clEnqueueCopyBuffer(queue.get(), from, to, sourceOffset, destinationOffset, size, 0,
                               nullptr, event);
  });
  isDispatch_.push_back(false);
}

void CommandBuffer::upload(Buffer& hostVisible, std::uint64_t offset, std::uint64_t size) {
  cl_mem mem = hostVisible.mem();
  const std::byte* host = static_cast<const std::byte*>(hostVisible.contents()) + offset;
  auto queue = queue_;
  commands_.push_back([=](cl_event* event) {
    return clEnqueueWriteBuffer(queue.get(), mem, CL_FALSE, offset, size, host, 0, nullptr, event);
  });
  isDispatch_.push_back(false);
}

void CommandBuffer::download(Buffer& hostVisible, std::uint64_t offset, std::uint64_t size) {
  cl_mem mem = hostVisible.mem();
  std::byte* host = static_cast<std::byte*>(hostVisible.contents()) + offset;
  auto queue = queue_;
  commands_.push_back([=](cl_event* event) {
    return clEnqueueReadBuffer(queue.get(), mem, CL_FALSE, offset, size, host, 0, nullptr, event);
  });
  isDispatch_.push_back(false);
}

void CommandBuffer::addCompletedHandler(Handler handler) {
  handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  committed_ = true;
  std::optional<std::string> failure;
  for (auto& command : commands_) {
    cl_event event = nullptr;
    const cl_int status = command(&event);
    if (status != CL_SUCCESS) {
      failure = OpenCLError("enqueue", status).description();
      break;
    }
    events_.emplace_back(event);
  }
  commands_.clear();
  clFlush(queue_.get());
  if (failure || events_.empty()) {
    // Nothing will call back: finish off the caller's thread, as a device would.
    std::thread([self = shared_from_this(), failure] { self->finish(failure); }).detach();
    return;
  }
  auto* keepAlive = new std::shared_ptr<CommandBuffer>(shared_from_this());
  const cl_int status =
      clSetEventCallback(events_.back().get(), CL_COMPLETE, onComplete, keepAlive);
  if (status != CL_SUCCESS) {
    delete keepAlive;
    std::thread([self = shared_from_this(), status] {
      self->finish(OpenCLError("clSetEventCallback", status).description());
    }).detach();
  }
}

void CL_CALLBACK CommandBuffer::onComplete(cl_event, cl_int, void* user) {
  std::unique_ptr<std::shared_ptr<CommandBuffer>> self(
      static_cast<std::shared_ptr<CommandBuffer>*>(user));
  std::optional<std::string> failure;
  for (const auto& event : (*self)->events_) {
    cl_int status = CL_COMPLETE;
    clGetEventInfo(event.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
    if (status < 0) {
      failure = "command failed: " + statusText(status);
      break;
    }
  }
  (*self)->finish(failure);
}

void CommandBuffer::finish(std::optional<std::string> failure) {
  error_ = std::move(failure);
  bool first = true;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (!isDispatch_[i]) continue;
    cl_ulong start = 0, end = 0;
    if (clGetEventProfilingInfo(events_[i].get(), CL_PROFILING_COMMAND_START, sizeof start, &start,
                                nullptr) != CL_SUCCESS ||
        clGetEventProfilingInfo(events_[i].get(), CL_PROFILING_COMMAND_END, sizeof end, &end,
                                nullptr) != CL_SUCCESS) {
      continue;
    }
    if (first) gpuStartTime_ = static_cast<double>(start) * 1e-9;
    first = false;
    gpuEndTime_ = static_cast<double>(end) * 1e-9;
  }
  for (auto& handler : handlers_) handler(*this);
  handlers_.clear();
  {
    std::lock_guard lock(completionMutex_);
    done_ = true;
  }
  completed_.notify_all();
}

void CommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(completionMutex_);
  completed_.wait(lock, [this] { return done_; });
}

}  // namespace vantorick::gpu
