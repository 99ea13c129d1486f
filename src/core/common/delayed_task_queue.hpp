#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantorick {

// Delayed, cancellable tasks run one at a time on one queue.
class DelayedTaskQueue {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    // After this returns the task does not start (one already running finishes).
    virtual void cancel() = 0;
  };

  virtual ~DelayedTaskQueue() = default;
  virtual std::shared_ptr<Task> after(double seconds, std::function<void()> work) = 0;
};

// A serial queue of its own (one thread) with steady-clock timers.
std::shared_ptr<DelayedTaskQueue> makeDelayedTaskQueue(std::string label);

}  // namespace vantorick
