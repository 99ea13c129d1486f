#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/gpu/opencl/device.hpp"
#include "core/gpu/opencl/gpu_error.hpp"
#include "core/gpu/program_cache.hpp"

// The GPU operations the solver relies on. Failures are GPUError; no driver type appears here.
namespace vantorick::gpu {

enum class Storage {
  hostVisible,  // has a host copy that commands upload from and download into
  deviceOnly,   // lives on the device only (datasets)
  hostShared,   // host memory the device reads in place: host writes reach running kernels on
                // devices that share memory with the host (CPU devices)
};

class ComputeContext;
class CommandBuffer;

class Buffer {
 public:
  ~Buffer();
  std::uint64_t length() const { return length_; }
  Storage storage() const { return storage_; }
  // Host copy of a host-visible buffer, or the memory of a shared one; null for device-only
  // buffers.
  void* contents() { return shared_ ? shared_.get() : mirror_.get(); }
  const void* contents() const { return shared_ ? shared_.get() : mirror_.get(); }

  struct Native;  // the driver's object

 private:
  friend class ComputeContext;
  friend class CommandBuffer;
  Buffer() = default;
  std::unique_ptr<Native> native_;
  std::uint64_t length_ = 0;
  Storage storage_ = Storage::deviceOnly;
  struct FreeAligned {
    void operator()(std::byte* p) const { std::free(p); }
  };
  std::unique_ptr<std::byte[]> mirror_;
  std::unique_ptr<std::byte, FreeAligned> shared_;
};

// A built program: the kernel library for one lane width and set of defines.
class Library {
 public:
  ~Library();
  int lanes() const { return lanes_; }

  struct Native;

 private:
  friend class ComputeContext;
  Library() = default;
  int lanes_ = 1;
  std::unique_ptr<Native> native_;
};

// One kernel of the library, with its launch limits in threads (a work-item covers
// `lanes` threads).
class ComputePipeline {
 public:
  ~ComputePipeline();
  const std::string& name() const { return name_; }
  int lanes() const { return lanes_; }
  std::uint32_t maxTotalThreadsPerThreadgroup() const { return maxThreads_; }
  std::uint32_t threadExecutionWidth() const { return executionWidth_; }

  struct Native;

 private:
  friend class ComputeContext;
  friend class CommandBuffer;
  ComputePipeline() = default;
  std::string name_;
  int lanes_ = 1;
  std::uint32_t maxThreads_ = 1;
  std::uint32_t executionWidth_ = 1;
  std::size_t workGroupLimit_ = 1;
  std::unique_ptr<Native> native_;
};

// A kernel argument: a buffer, or a small value copied at encoding time.
struct KernelArgument {
  const Buffer* buffer = nullptr;
  std::vector<std::byte> bytes;

  static KernelArgument of(const Buffer& b) { return {&b, {}}; }
  template <typename T>
  static KernelArgument value(const T& v) {
    KernelArgument a;
    a.bytes.resize(sizeof(T));
    std::memcpy(a.bytes.data(), &v, sizeof(T));
    return a;
  }
};

// A gate the host opens: commands that wait for it start only once it is open. Opened at the
// latest when released, so that nothing waits for it forever.
class HostGate {
 public:
  ~HostGate();
  void open();

  struct Native;

 private:
  friend class ComputeContext;
  friend class CommandBuffer;
  HostGate() = default;
  std::unique_ptr<Native> native_;
};

class CompletionThread;

// Commands recorded, then committed together to an in-order queue. Completion handlers run
// on the context's completion thread once the last command has finished; they must not block.
class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  using Handler = std::function<void(CommandBuffer&)>;
  ~CommandBuffer();

  // `threads` threads in groups of `threadsPerGroup`; the last group may be partial. The
  // true thread count is passed to the kernel after `arguments`.
  void dispatch(ComputePipeline& pipeline, std::vector<KernelArgument> arguments,
                std::uint64_t threads, std::uint32_t threadsPerGroup);
  void copy(const Buffer& source, std::uint64_t sourceOffset, const Buffer& destination,
            std::uint64_t destinationOffset, std::uint64_t size);
  void upload(Buffer& hostVisible, std::uint64_t offset, std::uint64_t size);
  void download(Buffer& hostVisible, std::uint64_t offset, std::uint64_t size);
  // Writes `pattern` over [offset, offset + size); both multiples of 4.
  void fill(const Buffer& buffer, std::uint64_t offset, std::uint64_t size, std::uint32_t pattern);
  // The commands recorded after this one, and those committed later to the same queue, start
  // only once `gate` is open.
  void waitFor(const HostGate& gate);

  void addCompletedHandler(Handler handler);
  void commit();
  void waitUntilCompleted();

  // Set once completed: the failure of any command, and the dispatch timestamps.
  const std::optional<std::string>& error() const { return error_; }
  double gpuStartTime() const { return gpuStartTime_; }
  double gpuEndTime() const { return gpuEndTime_; }
  std::string label;

  struct Native;

 private:
  friend class CommandQueue;
  friend class CompletionThread;
  explicit CommandBuffer(std::unique_ptr<Native> native);
  // On the completion thread: `status` is what the driver reported for the last command.
  void completed(int status);
  void finish(std::optional<std::string> failure);

  std::unique_ptr<Native> native_;
  std::vector<Handler> handlers_;
  std::optional<std::string> error_;
  double gpuStartTime_ = 0;
  double gpuEndTime_ = 0;

  std::mutex completionMutex_;
  std::condition_variable completed_;
  bool done_ = false;
};

class CommandQueue {
 public:
  ~CommandQueue();
  std::shared_ptr<CommandBuffer> makeCommandBuffer(std::string label = {});

  struct Native;

 private:
  friend class ComputeContext;
  CommandQueue() = default;
  std::unique_ptr<Native> native_;
};

// One device's context: buffers, the kernel library and queues.
class ComputeContext {
 public:
  explicit ComputeContext(const Device& device);
  ~ComputeContext();

  const Device& device() const { return device_; }
  // Programs built from now on are taken from, and kept in, `cache` (none: always from
  // source). A stored binary is used only for the exact device, driver, source and options.
  void setProgramCache(std::shared_ptr<ProgramBinaryCache> cache) {
    programCache_ = std::move(cache);
  }
  std::shared_ptr<Buffer> makeBuffer(std::uint64_t length, Storage storage);
  std::unique_ptr<CommandQueue> makeQueue();
  std::shared_ptr<HostGate> makeHostGate();

  // Builds the kernel library for `lanes` threads per work-item; it becomes the context's
  // default library.
  void buildLibrary(const std::string& source, int lanes);
  // Builds a variant of a library, with `defines` (NAME=value) set, at the default library's
  // lane width. The context keeps no reference to it.
  std::shared_ptr<Library> buildLibraryVariant(const std::string& source,
                                               const std::vector<std::string>& defines);
  int lanes() const { return lanes_; }
  // A kernel of `library` (the default library when null), limited to at most
  // `maxThreadsPerGroup` threads per group when given.
  std::unique_ptr<ComputePipeline> makePipeline(
      const std::string& name, std::optional<std::uint32_t> maxThreadsPerGroup = std::nullopt,
      const Library* library = nullptr);

  struct Native;

 private:
  std::shared_ptr<Library> compile(const std::string& source, int lanes,
                                   const std::vector<std::string>& defines);
  Device device_;
  std::shared_ptr<ProgramBinaryCache> programCache_;
  std::unique_ptr<Native> native_;
  int lanes_ = 1;
};

// The lane width for a device: vector lanes on CPU devices, one per work-item elsewhere.
int defaultLanes(const DeviceFacts& facts);

}  // namespace vantorick::gpu
