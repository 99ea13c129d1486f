/*
 * Wraps a set of OpenCL functions so that event callbacks run under a non-recursive lock which
 * event queries and releases also need. Each wrapper finds the next definition of its function,
 * passes through enter() and forwards. clSetEventCallback registers underDriverLock in place of
 * the caller's function; it holds the lock and marks the thread while that function runs. A
 * wrapped call from inside it is recorded, wakes waitUntil() and then blocks. The record has a
 * mutex of its own, so a test can read it while a callback hangs.
 */
#include "callback_lock_shim.hpp"

#include <CL/cl.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace vantorick::testing_support::callback_lock {
namespace {

// The implementation's lock: not recursive, so taking it again on the thread that holds it
// blocks for ever, as a driver's own lock would.
pthread_mutex_t driverLock = [] {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Set explicitly because a NORMAL mutex is certain to deadlock when locked twice by one thread,
  // while the default type leaves the result undefined.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  pthread_mutex_t lock;
  pthread_mutex_init(&lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return lock;
}();

// Set after the driver's lock is taken and cleared before it is released, so true means that this
// thread holds the lock.
thread_local bool inCallback = false;
std::atomic<bool> dropCompleted = false;

std::mutex observedMutex;  // guards `observed`
std::condition_variable observedChanged;
Observations observed;

// RTLD_NEXT searches the objects loaded after this one, so it finds the loader's function and not
// the wrapper of the same name. Without it there is nothing to forward to, hence the abort.
template <typename F>
F next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    std::fprintf(stderr, "callback lock shim: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

// Every forwarded call starts here. On a callback's thread the call is recorded, then waits
// for the lock that thread holds.
void enter(const char* function) {
  if (!inCallback) return;
  {
    std::lock_guard lock(observedMutex);
    observed.callsOnCallbackThreads.emplace_back(function);
  }
  std::fprintf(stderr, "%s called on a callback thread: it waits for the driver's lock\n",
               function);
  // Must come before the lock below, which never returns here; otherwise waitUntil() would sleep
  // until its backstop.
  observedChanged.notify_all();
  pthread_mutex_lock(&driverLock);
}

// Runs `call` under the driver's lock, as the implementation does for event state.
template <typename Call>
cl_int underLock(const char* function, Call call) {
  // enter() goes first so that a call on a callback's thread is recorded before it blocks.
  enter(function);
  pthread_mutex_lock(&driverLock);
  const cl_int status = call();
  pthread_mutex_unlock(&driverLock);
  return status;
}

// Carries the caller's function and pointer through the single user pointer OpenCL allows.
// clSetEventCallback allocates it, and underDriverLock deletes it after the call.
struct Registration {
  void(CL_CALLBACK* notify)(cl_event, cl_int, void*);
  void* user;
};

void CL_CALLBACK underDriverLock(cl_event event, cl_int status, void* data) {
  auto* registration = static_cast<Registration*>(data);
  {
    std::lock_guard lock(observedMutex);
    observed.callbacksRun += 1;
  }
  pthread_mutex_lock(&driverLock);
  inCallback = true;
  registration->notify(event, status, registration->user);
  inCallback = false;
  pthread_mutex_unlock(&driverLock);
  delete registration;
}

}  // namespace

// Returns a copy, so the caller can inspect it without holding the mutex.
Observations observations() {
  std::lock_guard lock(observedMutex);
  return observed;
}

// The predicate runs with observedMutex held, so `done` must not call observations() or wake(),
// which lock the same mutex.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds backstop) {
  std::unique_lock lock(observedMutex);
  return observedChanged.wait_for(
      lock, backstop, [&] { return !observed.callsOnCallbackThreads.empty() || done(); });
}

// Taking the mutex for a moment closes the gap between a waiter's check and its sleep; without it
// the signal could fall in between and be lost.
void wake() {
  { std::lock_guard lock(observedMutex); }
  observedChanged.notify_all();
}

void setDropCallbacksOfCompletedEvents(bool drop) {
  dropCompleted = drop;
}

}  // namespace vantorick::testing_support::callback_lock

using namespace vantorick::testing_support::callback_lock;

extern "C" {

CL_API_ENTRY cl_int CL_API_CALL clSetEventCallback(cl_event event, cl_int type,
                                                   void(CL_CALLBACK* notify)(cl_event, cl_int,
                                                                             void*),
                                                   void* user) CL_API_SUFFIX__VERSION_1_1 {
  static const auto forward = next<decltype(&clSetEventCallback)>("clSetEventCallback");
  // Looked up directly, so that the wait below goes to the loader's function and not through the
  // wrapper.
  static const auto wait = next<decltype(&clWaitForEvents)>("clWaitForEvents");
  enter("clSetEventCallback");
  // The caller gets the status of the wait, and `notify` is never registered.
  if (dropCompleted) return wait(1, &event);
  return forward(event, type, underDriverLock, new Registration{notify, user});
}

// Away from a callback's thread this waits for a running callback to return and then goes on; only
// a call from inside the callback stays blocked.
CL_API_ENTRY cl_int CL_API_CALL clGetEventInfo(cl_event event, cl_event_info name, size_t size,
                                               void* value,
                                               size_t* returned) CL_API_SUFFIX__VERSION_1_0 {
  static const auto forward = next<decltype(&clGetEventInfo)>("clGetEventInfo");
  return underLock("clGetEventInfo", [&] { return forward(event, name, size, value, returned); });
}

CL_API_ENTRY cl_int CL_API_CALL clGetEventProfilingInfo(cl_event event, cl_profiling_info name,
                                                        size_t size, void* value, size_t* returned)
    CL_API_SUFFIX__VERSION_1_0 {
  static const auto forward = next<decltype(&clGetEventProfilingInfo)>("clGetEventProfilingInfo");
  return underLock("clGetEventProfilingInfo",
                   [&] { return forward(event, name, size, value, returned); });
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseEvent(cl_event event) CL_API_SUFFIX__VERSION_1_0 {
  static const auto forward = next<decltype(&clReleaseEvent)>("clReleaseEvent");
  return underLock("clReleaseEvent", [&] { return forward(event); });
}

// Calls that may block do not take the lock (a callback would wait for them), but are still
// refused a callback's thread.
CL_API_ENTRY cl_int CL_API_CALL clWaitForEvents(cl_uint count,
                                                const cl_event* events) CL_API_SUFFIX__VERSION_1_0 {
  static const auto forward = next<decltype(&clWaitForEvents)>("clWaitForEvents");
  enter("clWaitForEvents");
  return forward(count, events);
}

CL_API_ENTRY cl_int CL_API_CALL clFlush(cl_command_queue queue) CL_API_SUFFIX__VERSION_1_0 {
  static const auto forward = next<decltype(&clFlush)>("clFlush");
  enter("clFlush");
  return forward(queue);
}

// Since it takes no lock, a release on another thread goes ahead while a callback is running.
CL_API_ENTRY cl_int CL_API_CALL clReleaseMemObject(cl_mem mem) CL_API_SUFFIX__VERSION_1_0 {
  static const auto forward = next<decltype(&clReleaseMemObject)>("clReleaseMemObject");
  enter("clReleaseMemObject");
  return forward(mem);
}

}  // extern "C"
