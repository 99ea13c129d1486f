/*
 * Runs callbacks after a delay on the single thread of a SerialQueue. after() posts an item that
 * creates the timer on that thread, and the expiry handler runs the work unless the shared task
 * flag was set meanwhile. Timers still waiting when the queue stops never run their work.
 */
#include "core/common/delayed_task_queue.hpp"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cmath>

#include "core/common/serial_queue.hpp"

namespace vantorick {
namespace {

// The timer itself lives on the queue only; a cancelled one still expires, doing nothing.
class FlagTask : public DelayedTaskQueue::Task {
 public:
  void cancel() override { cancelled = true; }
  std::atomic<bool> cancelled = false;
};

class SerialDelayedTaskQueue : public DelayedTaskQueue {
 public:
  explicit SerialDelayedTaskQueue(std::string label) : queue_(std::move(label)) {}
  ~SerialDelayedTaskQueue() override { queue_.shutdown(); }

  std::shared_ptr<Task> after(double seconds, std::function<void()> work) override {
    auto task = std::make_shared<FlagTask>();
    // Zero, negative, NaN and infinite delays all become 0, so such work runs as soon as the queue
    // reaches it.
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::isfinite(seconds) && seconds > 0 ? seconds : 0));
    queue_.post([this, task, delay, work = std::move(work)]() mutable {
      if (task->cancelled) return;
      auto timer = std::make_shared<asio::steady_timer>(queue_.context(), delay);
      // The handler owns the timer: without that reference the timer would be destroyed here,
      // which cancels the wait.
      timer->async_wait([timer, task, work = std::move(work)](const std::error_code& error) {
        if (!error && !task->cancelled) work();
      });
    });
    return task;
  }

 private:
  SerialQueue queue_;
};

}  // namespace

std::shared_ptr<DelayedTaskQueue> makeDelayedTaskQueue(std::string label) {
  return std::make_shared<SerialDelayedTaskQueue>(std::move(label));
}

}  // namespace vantorick
