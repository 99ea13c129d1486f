/*
 * Runs kernels and buffer transfers on one OpenCL device behind types that hide the OpenCL
 * handles. A context compiles or loads a kernel library, then makes buffers, pipelines and queues.
 * A command buffer merely records closures; commit enqueues them in order on its queue and asks
 * for a callback on the last event. That callback passes a status to the context's completion
 * thread, which collects errors and kernel times, runs the handlers and wakes the waiters. When no
 * callback can come, a short-lived thread finishes the buffer instead.
 */
#include "core/gpu/opencl/compute.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "core/common/private_files.hpp"
#include "core/common/thread_name.hpp"
#include "core/gpu/opencl/cl.hpp"

namespace vantorick::gpu {

struct Buffer::Native {
  MemHandle mem;
};

// A cl_kernel stores its arguments as state, so two threads committing dispatches of one pipeline
// would otherwise mix their arguments.
struct ComputePipeline::Native {
  KernelHandle kernel;
  std::mutex encodeMutex;  // arguments and enqueue of this kernel happen together
};

// The thread that finishes a context's command buffers. A driver may hold its own locks while
// it runs an event callback (rusticl does, and queries of the event from inside it never
// return), so the callback makes no OpenCL call and releases nothing: it records the status it
// is given and wakes this thread, which queries the events and runs the handlers.
class CompletionThread {
  struct State;  // shared by the thread and the tickets handed out

 public:
  CompletionThread() : state_(std::make_shared<State>()) {
    // The thread owns its own reference to the state, so it can go on using it after this object
    // is destroyed, as happens when the destructor detaches.
    thread_ = std::thread([state = state_] {
      nameThisThread("cl-completion");
      run(*state);
    });
  }
  // The last reference may drop on the thread itself, from a buffer it has just finished.
  ~CompletionThread() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->wake.notify_one();
    // A thread cannot join itself. This case arises when run drops a command buffer that held the
    // last reference to this object.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // What the driver's callback receives; the callback frees it.
  struct Ticket {
    // Shared ownership keeps the state valid for a callback that arrives after the
    // CompletionThread is gone.
    std::shared_ptr<State> state;
    std::uint64_t serial;
  };

  // Holds `buffer` until it is reported complete, under a new ticket.
  Ticket* track(std::shared_ptr<CommandBuffer> buffer) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t serial = state_->nextSerial++;
    state_->inFlight.emplace(serial, std::move(buffer));
    return new Ticket{state_, serial};
  }
  // Takes back a buffer whose callback could not be registered. A serial that is no longer in
  // flight is ignored.
  void untrack(std::uint64_t serial) {
    std::shared_ptr<CommandBuffer> buffer;  // released outside the lock
    std::lock_guard lock(state_->mutex);
    const auto it = state_->inFlight.find(serial);
    if (it == state_->inFlight.end()) return;
    buffer = std::move(it->second);
    state_->inFlight.erase(it);
  }
  // A status seen by the host; a second report of the same buffer is ignored.
  void report(std::uint64_t serial, cl_int status) { report(*state_, serial, status); }

  static void CL_CALLBACK onComplete(cl_event, cl_int status, void* user) {
    // Takes ownership of the ticket, so it is freed when the callback returns; the driver must
    // therefore receive each ticket once.
    const std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
    report(*ticket->state, ticket->serial, status);
  }

 private:
  struct State {
    std::mutex mutex;  // guards the fields below
    std::condition_variable wake;
    std::deque<std::pair<std::uint64_t, cl_int>> reports;
    // Keeps a committed buffer alive until its report is handled, even if the caller has dropped
    // it. The buffer in turn holds the CompletionThread, which therefore cannot be destroyed while
    // a buffer is tracked.
    std::unordered_map<std::uint64_t, std::shared_ptr<CommandBuffer>> inFlight;
    std::uint64_t nextSerial = 0;
    bool stop = false;
  };

  static void report(State& state, std::uint64_t serial, cl_int status) {
    {
      std::lock_guard lock(state.mutex);
      state.reports.emplace_back(serial, status);
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    state.wake.notify_one();
  }

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&] { return state.stop || !state.reports.empty(); });
      // No reports here means that stop woke the thread. Reports still queued when stop is set are
      // handled first.
      if (state.reports.empty()) return;
      const auto [serial, status] = state.reports.front();
      state.reports.pop_front();
      const auto it = state.inFlight.find(serial);
      // The buffer was already finished by an earlier report or was untracked. Commit may report a
      // serial that the callback reports too, and only the first report counts.
      if (it == state.inFlight.end()) continue;
      auto buffer = std::move(it->second);
      state.inFlight.erase(it);
      // Handlers may commit further command buffers, which calls track and takes this mutex;
      // holding it here would deadlock.
      lock.unlock();
      buffer->completed(status);
      // Dropped before locking again, because releasing the last reference can run the destructor
      // of CompletionThread, which takes the same mutex.
      buffer.reset();
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct CommandQueue::Native {
  QueueHandle queue;
  std::shared_ptr<CompletionThread> completion;
};

struct Library::Native {
  ProgramHandle program;
};

struct ComputeContext::Native {
  ContextHandle context;
  std::shared_ptr<Library> library;  // the default library
  // Started with the context and shared with its queues and their command buffers, so it lasts
  // until the last of them is gone.
  std::shared_ptr<CompletionThread> completion = std::make_shared<CompletionThread>();
};

struct HostGate::Native {
  EventHandle event;
  std::once_flag opened;
};

// Entry i of isDispatch describes commands[i] and, after commit, events[i]. If an enqueue fails,
// events is shorter than isDispatch.
struct CommandBuffer::Native {
  QueueHandle queue;
  std::shared_ptr<CompletionThread> completion;
  std::vector<std::function<cl_int(cl_event*)>> commands;
  std::vector<EventHandle> events;
  std::vector<bool> isDispatch;
};

// Defaulted here rather than in the class, because destroying a Native through its unique_ptr
// needs the complete type.
Buffer::~Buffer() = default;
Library::~Library() = default;
ComputePipeline::~ComputePipeline() = default;
CommandQueue::~CommandQueue() = default;
ComputeContext::~ComputeContext() = default;
CommandBuffer::~CommandBuffer() = default;

// Opens a gate that was never opened, since commands waiting on it would otherwise hold up their
// queue for good.
HostGate::~HostGate() {
  if (native_) open();
}

void HostGate::open() {
  // The status of a user event can be set only once, so repeated and concurrent calls, including
  // the destructor's, must collapse into one.
  std::call_once(native_->opened,
                 [this] { clSetUserEventStatus(native_->event.get(), CL_COMPLETE); });
}

// Lanes are the threads one work-item handles: 100 threads take 13 work-items at 8 lanes and 100
// at one lane.
int defaultLanes(const DeviceFacts& facts) {
  return facts.kind == DeviceKind::cpu ? 8 : 1;
}

ComputeContext::ComputeContext(const Device& device)
    : device_(device), native_(std::make_unique<Native>()) {
  if (!device.handle) throw GPUError(GPUError::Kind::unavailable, "no device");
  cl_int status = CL_SUCCESS;
  const cl_context_properties properties[] = {
      CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(device.handle->platform), 0};
  // Wrapped before the check: on failure the handle holds null and releases nothing.
  native_->context =
      ContextHandle(clCreateContext(properties, 1, &device.handle->id, nullptr, nullptr, &status));
  check(status, "clCreateContext", GPUError::Kind::unavailable);
}

// The storage decides what the host can reach. A hostVisible buffer gets a separate host copy,
// which upload and download move to and from the device; a hostShared buffer is created over host
// memory itself. A failed allocation is thrown as an allocation error that carries the requested
// length.
std::shared_ptr<Buffer> ComputeContext::makeBuffer(std::uint64_t length, Storage storage) {
  auto buffer = std::shared_ptr<Buffer>(new Buffer());
  buffer->native_ = std::make_unique<Buffer::Native>();
  const auto refused = [length](const char* function, cl_int status) {
    return GPUError(GPUError::Kind::allocation, failureText(function, status), length);
  };
  cl_int status = CL_SUCCESS;
  void* host = nullptr;
  cl_mem_flags flags = CL_MEM_READ_WRITE;
  if (storage == Storage::hostVisible) flags |= CL_MEM_ALLOC_HOST_PTR;
  if (storage == Storage::hostShared) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 4 bytes become 4096 and
    // 5000 become 8192. The OpenCL buffer itself keeps the requested length.
    const std::uint64_t rounded = (length + 4095) / 4096 * 4096;
    buffer->shared_.reset(static_cast<std::byte*>(std::aligned_alloc(4096, rounded)));
    if (!buffer->shared_) throw refused("aligned_alloc", CL_OUT_OF_HOST_MEMORY);
    // Zeroed because AbortFlag starts out unraised without writing its word.
    std::memset(buffer->shared_.get(), 0, rounded);
    host = buffer->shared_.get();
    flags |= CL_MEM_USE_HOST_PTR;
  }
  buffer->native_->mem =
      MemHandle(clCreateBuffer(native_->context.get(), flags, length, host, &status));
  if (status != CL_SUCCESS) throw refused("clCreateBuffer", status);
  buffer->length_ = length;
  buffer->storage_ = storage;
  if (storage == Storage::hostVisible) {
    // With nothrow, a failed allocation gives null and is reported as a GPUError like the other
    // refusals, not as bad_alloc. The bytes start uninitialised.
    buffer->mirror_.reset(new (std::nothrow) std::byte[length]);
    if (!buffer->mirror_) throw refused("host copy", CL_OUT_OF_HOST_MEMORY);
  }
  return buffer;
}

std::unique_ptr<CommandQueue> ComputeContext::makeQueue() {
  auto queue = std::unique_ptr<CommandQueue>(new CommandQueue());
  queue->native_ = std::make_unique<CommandQueue::Native>();
  cl_int status = CL_SUCCESS;
  // Profiling is needed for the kernel times read in finish. Out-of-order execution is not
  // requested, and commit relies on that: once the last event is complete, the earlier commands
  // are over too.
  queue->native_->queue = QueueHandle(clCreateCommandQueue(
      native_->context.get(), device_.handle->id, CL_QUEUE_PROFILING_ENABLE, &status));
  check(status, "clCreateCommandQueue", GPUError::Kind::unavailable);
  queue->native_->completion = native_->completion;
  return queue;
}

std::shared_ptr<HostGate> ComputeContext::makeHostGate() {
  auto gate = std::shared_ptr<HostGate>(new HostGate());
  gate->native_ = std::make_unique<HostGate::Native>();
  cl_int status = CL_SUCCESS;
  gate->native_->event = EventHandle(clCreateUserEvent(native_->context.get(), &status));
  check(status, "clCreateUserEvent");
  return gate;
}

namespace {

std::string buildLog(cl_program program, cl_device_id id) {
  // The first call asks for the size and the second fetches the text. If the size query fails,
  // logSize stays 0 and the log is empty.
  std::size_t logSize = 0;
  clGetProgramBuildInfo(program, id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
  std::string log(logSize, '\0');
  clGetProgramBuildInfo(program, id, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

std::string platformText(cl_platform_id platform, cl_platform_info what) {
  std::size_t size = 0;
  // The reported size includes the terminating NUL, which is trimmed below. A failed query gives
  // an empty text rather than an error.
  if (clGetPlatformInfo(platform, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string text(size, '\0');
  if (clGetPlatformInfo(platform, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string deviceText(cl_device_id device, cl_device_info what) {
  std::size_t size = 0;
  if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string text(size, '\0');
  if (clGetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// What a stored program binary must match: the platform, the device and its driver, the
// source and the build options, one per line.
std::string programKey(const DeviceHandle& device, const std::string& source,
                       const std::string& options) {
  // The source enters as a digest, which keeps the key short while any change to the source still
  // changes it. A property the driver does not return leaves its place empty.
  return "platform " + platformText(device.platform, CL_PLATFORM_NAME) + " " +
         platformText(device.platform, CL_PLATFORM_VERSION) + "\ndevice " +
         deviceText(device.id, CL_DEVICE_NAME) + "\nvendor " +
         deviceText(device.id, CL_DEVICE_VENDOR) + "\ndriver " +
         deviceText(device.id, CL_DRIVER_VERSION) + "\nsource " + sha256Hex(source) + "\noptions " +
         options;
}

// The device's binary of a built program; empty when the driver gives none.
std::string programBinary(cl_program program) {
  // The size and binary queries below return one entry per device, and there is room here for just
  // one.
  cl_uint devices = 0;
  if (clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof devices, &devices, nullptr) !=
          CL_SUCCESS ||
      devices != 1) {
    return {};
  }
  std::size_t size = 0;
  if (clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) !=
          CL_SUCCESS ||
      size == 0) {
    return {};
  }
  std::string binary(size, '\0');
  // This query fills memory supplied by the caller: it takes an array of pointers, here of length
  // one, and writes the binary where the pointer leads.
  unsigned char* pointer = reinterpret_cast<unsigned char*>(binary.data());
  if (clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof pointer, &pointer, nullptr) !=
      CL_SUCCESS) {
    return {};
  }
  return binary;
}

}  // namespace

// Tries the program cache first, when there is one, and falls back to the source if the cache has
// no entry or the driver rejects it. Only a failure on the source path reaches the caller as a
// build error.
std::shared_ptr<Library> ComputeContext::compile(const std::string& source, int lanes,
                                                 const std::vector<std::string>& defines) {
  // The same string goes into the cache key and both builds. For a CPU device at 8 lanes with the
  // define DATASET_BUFFERS=3 it ends in -DLANES=8 -DDATASET_BUFFERS=3 -DGATHER_INDEXES_FIRST=1.
  std::string options = "-cl-std=CL1.2 -w -DLANES=" + std::to_string(lanes);
  for (const auto& define : defines) options += " -D" + define;
  // The gather form by device kind, as the lane width: at one lane a CPU device searches
  // 12 to 16 % faster with the 32 indexes formed first (BM_GatherFormsAtOneLane on PoCL).
  const bool formChosen = std::any_of(defines.begin(), defines.end(), [](const auto& d) {
    return d.starts_with("GATHER_INDEXES_FIRST=");
  });
  // A caller that passes this define itself keeps its own value, and the macro is not defined
  // twice.
  if (device_.facts.kind == DeviceKind::cpu && !formChosen) options += " -DGATHER_INDEXES_FIRST=1";
  const cl_device_id id = device_.handle->id;
  const auto made = [lanes](ProgramHandle program) {
    auto library = std::shared_ptr<Library>(new Library());
    // The lane count is compiled into the program, so it stays with the library for makePipeline
    // to read.
    library->lanes_ = lanes;
    library->native_ = std::make_unique<Library::Native>();
    library->native_->program = std::move(program);
    return library;
  };
  cl_int status = CL_SUCCESS;
  std::string key;
  if (programCache_) {
    key = programKey(*device_.handle, source, options);
    if (const auto binary = programCache_->load(key)) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(binary->data());
      const std::size_t size = binary->size();
      cl_int binaryStatus = CL_SUCCESS;
      ProgramHandle program(clCreateProgramWithBinary(native_->context.get(), 1, &id, &size, &bytes,
                                                      &binaryStatus, &status));
      // Creation reports an overall status and one for the device's binary, and both must succeed.
      // A program made from a binary still has to be built before kernels can be created from it.
      if (status == CL_SUCCESS && binaryStatus == CL_SUCCESS) {
        status = clBuildProgram(program.get(), 1, &id, options.c_str(), nullptr, nullptr);
      }
      if (status == CL_SUCCESS && binaryStatus == CL_SUCCESS) {
        programCache_->countLoaded();
        return made(std::move(program));
      }
      // Control then falls through to the source build, which stores a new binary under the same
      // key.
      programCache_->refuse(key, statusText(status != CL_SUCCESS ? status : binaryStatus));
    }
  }
  const char* text = source.c_str();
  const std::size_t length = source.size();
  ProgramHandle program(
      clCreateProgramWithSource(native_->context.get(), 1, &text, &length, &status));
  check(status, "clCreateProgramWithSource", GPUError::Kind::build);
  status = clBuildProgram(program.get(), 1, &id, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) {
    throw GPUError(GPUError::Kind::build, statusText(status) + "\n" + buildLog(program.get(), id));
  }
  if (programCache_) {
    programCache_->countBuiltFromSource();
    programCache_->store(key, programBinary(program.get()));
  }
  return made(std::move(program));
}

void ComputeContext::buildLibrary(const std::string& source, int lanes) {
  // Both fields change only after the compile has succeeded, so a failed build keeps the previous
  // library and its lane count.
  native_->library = compile(source, lanes, {});
  lanes_ = lanes;
}

std::shared_ptr<Library> ComputeContext::buildLibraryVariant(
    const std::string& source, const std::vector<std::string>& defines) {
  // Uses the lane width of the last buildLibrary call and leaves the default library as it was.
  return compile(source, lanes_, defines);
}

std::unique_ptr<ComputePipeline> ComputeContext::makePipeline(
    const std::string& name, std::optional<std::uint32_t> maxThreadsPerGroup,
    const Library* library) {
  if (!library) library = native_->library.get();
  if (!library) throw GPUError(GPUError::Kind::build, "no kernel library was built");
  cl_int status = CL_SUCCESS;
  // A kernel keeps its program alive: the pipeline may outlive the library object.
  KernelHandle kernel(clCreateKernel(library->native_->program.get(), name.c_str(), &status));
  if (status == CL_INVALID_KERNEL_NAME) throw GPUError(GPUError::Kind::missingKernel, name);
  check(status, "clCreateKernel", GPUError::Kind::build);
  auto pipeline = std::unique_ptr<ComputePipeline>(new ComputePipeline());
  // These stay 1 if the queries below fail, which still gives a usable pipeline.
  std::size_t workGroup = 1, multiple = 1;
  const cl_device_id id = device_.handle->id;
  clGetKernelWorkGroupInfo(kernel.get(), id, CL_KERNEL_WORK_GROUP_SIZE, sizeof workGroup,
                           &workGroup, nullptr);
  clGetKernelWorkGroupInfo(kernel.get(), id, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                           sizeof multiple, &multiple, nullptr);
  const auto lanes = static_cast<std::size_t>(library->lanes_);
  // OpenCL counts work-items, so the limit does too. It must be at least 1, because the clamp
  // below needs its upper bound not to be under its lower one.
  std::size_t limit = std::max<std::size_t>(workGroup, 1);
  // A cap below one work-item's lanes still leaves one work-item per group.
  if (maxThreadsPerGroup) limit = std::clamp<std::size_t>(*maxThreadsPerGroup / lanes, 1, limit);
  pipeline->name_ = name;
  pipeline->lanes_ = library->lanes_;
  pipeline->workGroupLimit_ = limit;
  // Converted back to threads: with 8 lanes and a device limit of 256 work-items, a cap of 64
  // gives a limit of 8 and 64 threads, while a cap of 4 gives one work-item and 8 threads.
  pipeline->maxThreads_ = static_cast<std::uint32_t>(limit * lanes);
  pipeline->executionWidth_ =
      static_cast<std::uint32_t>(std::max<std::size_t>(multiple, 1) * lanes);
  pipeline->native_ = std::make_unique<ComputePipeline::Native>();
  pipeline->native_->kernel = std::move(kernel);
  return pipeline;
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer(std::string label) {
  auto native = std::make_unique<CommandBuffer::Native>();
  // The buffer takes its own references to the queue and the completion thread, so it may outlive
  // the CommandQueue.
  native->queue = native_->queue;
  native->completion = native_->completion;
  auto buffer = std::shared_ptr<CommandBuffer>(new CommandBuffer(std::move(native)));
  buffer->label = std::move(label);
  return buffer;
}

CommandBuffer::CommandBuffer(std::unique_ptr<Native> native) : native_(std::move(native)) {}

void CommandBuffer::dispatch(ComputePipeline& pipeline, std::vector<KernelArgument> arguments,
                             std::uint64_t threads, std::uint32_t threadsPerGroup) {
  // An empty dispatch records nothing, so it has neither an event nor a kernel time.
  if (threads == 0) return;
  const std::uint64_t lanes = static_cast<std::uint64_t>(pipeline.lanes_);
  // Work-items are rounded up to cover the threads, then up again to whole groups. For 100
  // threads, 8 lanes and 32 threads per group, items is 13, local is 4 if the limit allows, and
  // global is 16. That is room for 128 threads, so the kernel needs the exact count, appended
  // below, to skip the surplus.
  const std::uint64_t items = (threads + lanes - 1) / lanes;
  const std::size_t local = std::clamp<std::size_t>(
      std::max<std::uint64_t>(threadsPerGroup / lanes, 1), 1, pipeline.workGroupLimit_);
  const std::size_t global = static_cast<std::size_t>((items + local - 1) / local * local);
  arguments.push_back(KernelArgument::value<cl_ulong>(threads));
  // Buffers are resolved now: the caller keeps them alive until the command completes.
  struct Bound {
    cl_mem mem = nullptr;
    std::vector<std::byte> bytes;
  };
  std::vector<Bound> bound;
  bound.reserve(arguments.size());
  for (auto& a : arguments) {
    bound.push_back({a.buffer ? a.buffer->native_->mem.get() : nullptr, std::move(a.bytes)});
  }
  auto queue = native_->queue;
  // A plain pointer: the pipeline must stay alive until commit has enqueued this command.
  auto* native = pipeline.native_.get();
  native_->commands.push_back(
      [native, bound = std::move(bound), global, local, queue](cl_event* event) {
        // Held until the enqueue, which takes over the argument values; afterwards the kernel can
        // be given others.
        std::lock_guard lock(native->encodeMutex);
        for (cl_uint i = 0; i < bound.size(); ++i) {
          const auto& a = bound[i];
          const cl_int status =
              a.mem ? clSetKernelArg(native->kernel.get(), i, sizeof(cl_mem), &a.mem)
                    : clSetKernelArg(native->kernel.get(), i, a.bytes.size(), a.bytes.data());
          if (status != CL_SUCCESS) return status;
        }
        return clEnqueueNDRangeKernel(queue.get(), native->kernel.get(), 1, nullptr, &global,
                                      &local, 0, nullptr, event);
      });
  native_->isDispatch.push_back(true);
}

// Ranges are not checked while recording. One that OpenCL refuses makes the enqueue fail in commit
// and shows up as the error of the command buffer.
void CommandBuffer::copy(const Buffer& source, std::uint64_t sourceOffset,
                         const Buffer& destination, std::uint64_t destinationOffset,
                         std::uint64_t size) {
  cl_mem from = source.native_->mem.get(), to = destination.native_->mem.get();
  auto queue = native_->queue;
  native_->commands.push_back([=](cl_event* event) {
    return clEnqueueCopyBuffer(queue.get(), from, to, sourceOffset, destinationOffset, size, 0,
                               nullptr, event);
  });
  native_->isDispatch.push_back(false);
}

void CommandBuffer::upload(Buffer& hostVisible, std::uint64_t offset, std::uint64_t size) {
  cl_mem mem = hostVisible.native_->mem.get();
  const std::byte* host = static_cast<const std::byte*>(hostVisible.contents()) + offset;
  auto queue = native_->queue;
  native_->commands.push_back([=](cl_event* event) {
    // The write does not block, so the host bytes are read at some point after commit. They must
    // stay unchanged and allocated until the command buffer completes.
    return clEnqueueWriteBuffer(queue.get(), mem, CL_FALSE, offset, size, host, 0, nullptr, event);
  });
  native_->isDispatch.push_back(false);
}

void CommandBuffer::download(Buffer& hostVisible, std::uint64_t offset, std::uint64_t size) {
  cl_mem mem = hostVisible.native_->mem.get();
  std::byte* host = static_cast<std::byte*>(hostVisible.contents()) + offset;
  auto queue = native_->queue;
  native_->commands.push_back([=](cl_event* event) {
    // The read does not block either: the host bytes hold the result only once the command buffer
    // has completed.
    return clEnqueueReadBuffer(queue.get(), mem, CL_FALSE, offset, size, host, 0, nullptr, event);
  });
  native_->isDispatch.push_back(false);
}

void CommandBuffer::fill(const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
                         std::uint32_t pattern) {
  cl_mem mem = buffer.native_->mem.get();
  auto queue = native_->queue;
  native_->commands.push_back([=](cl_event* event) {
    // The pattern is four bytes wide, so OpenCL requires offset and size to be multiples of 4.
    return clEnqueueFillBuffer(queue.get(), mem, &pattern, sizeof pattern, offset, size, 0, nullptr,
                               event);
  });
  native_->isDispatch.push_back(false);
}

// Enqueues a marker that completes when the gate opens. As the queue runs in order, commands
// enqueued after the marker wait as well, including those of later command buffers on the same
// queue.
void CommandBuffer::waitFor(const HostGate& gate) {
  // The command holds its own reference: the gate may be released before it runs.
  EventHandle gateEvent = gate.native_->event;
  auto queue = native_->queue;
  native_->commands.push_back([gateEvent, queue](cl_event* event) {
    const cl_event waited = gateEvent.get();
    return clEnqueueMarkerWithWaitList(queue.get(), 1, &waited, event);
  });
  native_->isDispatch.push_back(false);
}

// Handlers run in the order they were added, on the thread that finishes the buffer. They must be
// added before commit, since the buffer may finish at any time after it.
void CommandBuffer::addCompletedHandler(Handler handler) {
  handlers_.push_back(std::move(handler));
}

// Does not throw for a failed enqueue: the failure becomes the error of the buffer, which still
// runs its handlers and wakes its waiters. A buffer without commands finishes the same way, with
// no error.
void CommandBuffer::commit() {
  auto& native = *native_;
  std::optional<std::string> failure;
  for (auto& command : native.commands) {
    cl_event event = nullptr;
    const cl_int status = command(&event);
    if (status != CL_SUCCESS) {
      failure = failureText("enqueue", status);
      break;
    }
    native.events.emplace_back(event);
  }
  native.commands.clear();
  if (!failure && !native.events.empty()) {
    // Set before the flush: an implementation may run the commands inside it and not call
    // back for a status reached before the callback was set.
    const cl_event last = native.events.back().get();
    // Tracked before the callback is set, because the callback may come at once and its report has
    // to find the buffer.
    auto* ticket = native.completion->track(shared_from_this());
    // Copied now, since the callback may already have freed the ticket by the time the serial is
    // needed below.
    const std::uint64_t serial = ticket->serial;
    const cl_int status =
        clSetEventCallback(last, CL_COMPLETE, CompletionThread::onComplete, ticket);
    if (status == CL_SUCCESS) {
      clFlush(native.queue.get());
      // Commands run while they were enqueued are done already; a second report is ignored.
      cl_int now = CL_QUEUED;
      if (clGetEventInfo(last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof now, &now, nullptr) ==
              CL_SUCCESS &&
          now <= CL_COMPLETE) {
        native.completion->report(serial, now);
      }
      return;
    }
    // The callback was not registered, so the ticket still belongs to this function.
    delete ticket;
    native.completion->untrack(serial);
    failure = failureText("clSetEventCallback", status);
  }
  clFlush(native.queue.get());
  // Nothing will call back: finish on a thread of our own, as a device would, once the
  // commands already enqueued have stopped writing into their buffers.
  std::thread([self = shared_from_this(), failure] {
    nameThisThread("cl-finish");
    auto& events = self->native_->events;
    if (!events.empty()) {
      const cl_event last = events.back().get();
      clWaitForEvents(1, &last);
    }
    self->finish(failure);
  }).detach();
}

void CommandBuffer::completed(int status) {
  std::optional<std::string> failure;
  if (status < 0) failure = "command failed: " + statusText(status);
  // The reported status is that of the last command alone, so the other events are checked for an
  // earlier failure. The first one found is kept.
  for (const auto& event : native_->events) {
    if (failure) break;
    cl_int eventStatus = CL_COMPLETE;
    clGetEventInfo(event.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof eventStatus, &eventStatus,
                   nullptr);
    if (eventStatus < 0) failure = "command failed: " + statusText(eventStatus);
  }
  finish(std::move(failure));
}

// The order matters: the error and the times are stored first, then the handlers run, and done_ is
// set last. A thread returning from waitUntilCompleted therefore sees them all settled.
void CommandBuffer::finish(std::optional<std::string> failure) {
  error_ = std::move(failure);
  bool first = true;
  auto& native = *native_;
  for (std::size_t i = 0; i < native.events.size(); ++i) {
    // Transfers, fills and markers are left out, so the times run from the start of the first
    // dispatch to the end of the last, including any gap between them.
    if (!native.isDispatch[i]) continue;
    cl_ulong start = 0, end = 0;
    if (clGetEventProfilingInfo(native.events[i].get(), CL_PROFILING_COMMAND_START, sizeof start,
                                &start, nullptr) != CL_SUCCESS ||
        clGetEventProfilingInfo(native.events[i].get(), CL_PROFILING_COMMAND_END, sizeof end, &end,
                                nullptr) != CL_SUCCESS) {
      continue;
    }
    // Profiling times are in nanoseconds: 2500000000 becomes 2.5 seconds.
    if (first) gpuStartTime_ = static_cast<double>(start) * 1e-9;
    first = false;
    gpuEndTime_ = static_cast<double>(end) * 1e-9;
  }
  for (auto& handler : handlers_) handler(*this);
  // Frees what the handlers captured, which may include references to this very buffer.
  handlers_.clear();
  {
    // Set under the mutex so that a waiter cannot miss the notification between testing done_ and
    // going to sleep.
    std::lock_guard lock(completionMutex_);
    done_ = true;
  }
  completed_.notify_all();
}

// Returns at once if the buffer has already finished. It must not be called before commit on the
// same thread or from one of the buffer's own handlers, as done_ could then never be set.
void CommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(completionMutex_);
  completed_.wait(lock, [this] { return done_; });
}

}  // namespace vantorick::gpu
