#pragma once

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/thread_name.hpp"

namespace vantorick {

// A serial work queue: one owned thread running an Asio context.
//
// An item that throws does not end the process: the exception stops at the queue, its text
// goes to the optional exception handler (on the queue's thread) and the thread runs on.
//
// The owner may be released anywhere. From another thread, the queue finishes the items
// posted before and joins its thread. From the queue's own thread (an item released the
// owner), it cannot wait for itself: the current item finishes, nothing queued after it runs
// (its owner is gone), and the thread, which shares the context, lets go of it and ends.
// Threads let go are joined later: by the next queue let go once they have ended, and all
// of them at exit, so that none is still tearing down when the process's checks run.
class SerialQueue {
 public:
  using ExceptionHandler = std::function<void(const std::string& description)>;

  explicit SerialQueue(std::string label, ExceptionHandler onException = {})
      : shared_(std::make_shared<Shared>()) {
    shared_->onException = std::move(onException);
    // Registers the joining at exit before any thread can be let go.
    LetGo::instance();
    shared_->thread = std::thread([shared = shared_, label = std::move(label)]() mutable {
      nameThisThread(label);
      Shared::run(*shared);
      const auto ended = shared->ended;
      shared.reset();
      ended->store(true);
    });
  }
  ~SerialQueue() { shutdown(); }

  // Stops the thread once the items before this call have run (from the queue's own thread:
  // once the current item returns); idempotent. The context stays alive until the queue is
  // destroyed, so objects bound to it can still be closed.
  void shutdown() {
    const bool current = isCurrent();
    if (!shared_->stopping) {
      shared_->stopping = true;
      shared_->work.reset();
      if (current) {
        shared_->context.stop();
      } else {
        asio::post(shared_->context, [shared = shared_.get()] { shared->context.stop(); });
      }
    }
    if (!current && shared_->thread.joinable()) shared_->thread.join();
  }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  asio::io_context& context() { return shared_->context; }
  // True once shutdown has begun: work posted from then on may never run.
  bool stopped() const { return shared_->stopping; }
  bool isCurrent() const { return shared_->context.get_executor().running_in_this_thread(); }

  // Joins every thread let go so far (except the caller's own); also run at exit.
  static void joinThreadsLetGo() { LetGo::instance().joinAll(); }
  // Whether the thread was let go and not yet joined.
  static bool isLetGo(std::thread::id id) { return LetGo::instance().contains(id); }

  template <typename Work>
  void post(Work&& work) {
    asio::post(shared_->context, std::forward<Work>(work));
  }

 private:
  // Threads whose queue was released on them; each sets its flag as its last step.
  class LetGo {
   public:
    // Never destroyed: a thread may still let itself go while the process exits. At exit
    // (before the leak check, which was registered earlier) every thread let go is joined;
    // one let go after that is left to end alone.
    static LetGo& instance() {
      static LetGo* const letGo = [] {
        auto* created = new LetGo;
        std::atexit([] { instance().finish(); });
        return created;
      }();
      return *letGo;
    }
    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
      std::lock_guard lock(mutex_);
      if (exiting_) {
        thread.detach();
        return;
      }
      std::erase_if(threads_, [](Entry& entry) {
        if (!entry.ended->load()) return false;
        entry.thread.join();  // at its very end already
        return true;
      });
      threads_.push_back({std::move(thread), std::move(ended)});
    }
    void finish() {
      {
        std::lock_guard lock(mutex_);
        exiting_ = true;
      }
      joinAll();
    }
    bool contains(std::thread::id id) {
      std::lock_guard lock(mutex_);
      return std::any_of(threads_.begin(), threads_.end(),
                         [id](const Entry& entry) { return entry.thread.get_id() == id; });
    }
    void joinAll() {
      std::vector<Entry> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      for (auto& entry : threads) {
        if (entry.thread.get_id() == std::this_thread::get_id()) {
          entry.thread.detach();
        } else {
          entry.thread.join();
        }
      }
    }

   private:
    struct Entry {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mutex_;  // guards threads_ and exiting_
    std::vector<Entry> threads_;
    bool exiting_ = false;
  };

  struct Shared {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    ExceptionHandler onException;
    std::atomic<bool> stopping = false;  // written by the owner, read anywhere

    // The last reference goes either with the owner, once the thread has ended (join), or
    // with the thread itself when the owner was released on it: then nothing of the owner
    // is left to touch and the handle, which cannot join itself, lets the thread go.
    ~Shared() {
      if (!thread.joinable()) return;
      if (thread.get_id() == std::this_thread::get_id()) {
        LetGo::instance().add(std::move(thread), ended);
      } else {
        thread.join();
      }
    }

    static void run(Shared& shared) {
      for (;;) {
        try {
          shared.context.run();
          return;
        } catch (const std::exception& error) {
          shared.report(error.what());
        } catch (...) {
          shared.report("unknown exception");
        }
      }
    }

    void report(const std::string& description) noexcept {
      if (!onException) return;
      try {
        onException(description);
      } catch (...) {
        // The handler's own failure has nowhere further to go.
      }
    }
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantorick
