#pragma once

// The one place that includes the OpenCL headers (the target version is set by the build).
#include <CL/cl.h>

#include <string>
#include <utility>

#include "core/gpu/opencl/gpu_error.hpp"

// Internal to the OpenCL layer: nothing outside core/gpu/opencl includes this header.
namespace vantorick::gpu {

// Name of an OpenCL status code, for error messages.
std::string statusText(cl_int status);

// "<function> failed: <status>".
std::string failureText(const char* function, cl_int status);

inline void check(cl_int status, const char* function,
                  GPUError::Kind kind = GPUError::Kind::failed) {
  if (status != CL_SUCCESS) throw GPUError(kind, failureText(function, status));
}

// The identity of one device; opaque outside this layer.
struct DeviceHandle {
  cl_platform_id platform = nullptr;
  cl_device_id id = nullptr;
};

// Owning reference to an OpenCL object; copies retain, destruction releases.
template <typename T, cl_int (*Retain)(T), cl_int (*Release)(T)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T raw) : raw_(raw) {}  // takes ownership of one reference
  Handle(const Handle& other) : raw_(other.raw_) {
    if (raw_) Retain(raw_);
  }
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~Handle() {
    if (raw_) Release(raw_);
  }
  T get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  T raw_ = nullptr;
};

using ContextHandle = Handle<cl_context, clRetainContext, clReleaseContext>;
using QueueHandle = Handle<cl_command_queue, clRetainCommandQueue, clReleaseCommandQueue>;
using MemHandle = Handle<cl_mem, clRetainMemObject, clReleaseMemObject>;
using ProgramHandle = Handle<cl_program, clRetainProgram, clReleaseProgram>;
using KernelHandle = Handle<cl_kernel, clRetainKernel, clReleaseKernel>;
using EventHandle = Handle<cl_event, clRetainEvent, clReleaseEvent>;

}  // namespace vantorick::gpu
