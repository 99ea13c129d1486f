#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <string>
#include <thread>

namespace vantorick {

// A serial work queue: one owned thread running an Asio context. The context is shared
// with the thread, so the owner may be released on the queue itself (the thread is then
// detached and ends after the current item) or anywhere else (the thread is joined).
class SerialQueue {
 public:
  explicit SerialQueue(std::string label) : shared_(std::make_shared<Shared>()) {
    shared_->thread = std::thread([shared = shared_, label = std::move(label)] {
      pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
      shared->context.run();
    });
  }
  ~SerialQueue() { shutdown(); }

  // Stops the thread once the items before this call have run; idempotent. The context stays
  // alive until the queue is destroyed, so objects bound to it can still be closed.
  void shutdown() {
    if (!shared_->thread.joinable()) return;
    shared_->work.reset();
    asio::post(shared_->context, [shared = shared_.get()] { shared->context.stop(); });
    if (shared_->thread.get_id() == std::this_thread::get_id()) {
      shared_->thread.detach();
    } else {
      shared_->thread.join();
    }
  }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  asio::io_context& context() { return shared_->context; }
  bool isCurrent() const { return shared_->context.get_executor().running_in_this_thread(); }

  template <typename Work>
  void post(Work&& work) {
    asio::post(shared_->context, std::forward<Work>(work));
  }

 private:
  struct Shared {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantorick
