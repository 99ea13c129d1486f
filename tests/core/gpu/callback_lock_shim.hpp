#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// An OpenCL implementation that holds a lock while it runs event callbacks and takes the same
// lock in its event queries and releases, as rusticl does: a query made from inside a callback
// never returns. The definitions in callback_lock_shim.cpp take the place of the loader's for
// the program they are linked into and forward to it.
//
// A call made on a callback's thread is recorded (and observers woken) before it blocks, so a
// test sees the fault at once instead of hanging.
namespace vantorick::testing_support::callback_lock {

struct Observations {
  std::vector<std::string> callsOnCallbackThreads;  // the OpenCL functions, in order
  int callbacksRun = 0;                             // callbacks that returned
};

Observations observations();

// Waits until `done()` holds or a call is made on a callback thread, each checked whenever the
// shim or `wake()` signals; false when `backstop` passes first.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds backstop);
void wake();

// Models an implementation that runs a command as it is enqueued and never calls back for a
// status reached before the callback was set: a callback set on an event waits for the event,
// then is dropped.
void setDropCallbacksOfCompletedEvents(bool drop);

}  // namespace vantorick::testing_support::callback_lock
