#pragma once

// The one place that includes the OpenCL headers.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>
#include <utility>

#include "core/common/error.hpp"

namespace vantorick::gpu {

// Name of an OpenCL status code, for error messages.
std::string statusText(cl_int status);

// A failed OpenCL call: "<function> failed: <status>".
class OpenCLError : public Error {
 public:
  OpenCLError(const std::string& function, cl_int status);
  cl_int status() const { return status_; }

 private:
  cl_int status_;
};

inline void check(cl_int status, const char* function) {
  if (status != CL_SUCCESS) throw OpenCLError(function, status);
}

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
