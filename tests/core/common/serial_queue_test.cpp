#include "core/common/serial_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vantorick {
namespace {

constexpr auto kHangGuard = std::chrono::seconds(10);

// What a queue's thread reported, for the test thread to wait on.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  std::vector<std::thread::id> threads;  // of the items that ran
  bool released = false;

  void report(const std::string& text) {
    std::lock_guard lock(mutex);
    reports.push_back(text);
    changed.notify_all();
  }
  void ran() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  template <typename Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHangGuard, predicate);
  }
};

// Releases the record's flag when the last copy of it goes: proof that posted work is gone.
std::shared_ptr<int> releaseToken(const std::shared_ptr<Record>& record) {
  return std::shared_ptr<int>(new int(0), [record](int* p) {
    delete p;
    record->release();
  });
}

TEST(SerialQueueTest, AnExceptionStopsAtTheQueueAndTheThreadRunsOn) {
  struct Case {
    const char* name;
    std::function<void()> work;
    std::string report;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("handler failed"); }, "handler failed"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    auto record = std::make_shared<Record>();
    SerialQueue queue("dev.vantorick.test",
                      [record](const std::string& text) { record->report(text); });
    queue.post([&record] { record->ran(); });
    queue.post(c.work);
    queue.post([&record] { record->ran(); });
    ASSERT_TRUE(record->waitUntil([&] { return record->threads.size() == 2; })) << c.name;
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->reports, std::vector<std::string>{c.report}) << c.name;
    EXPECT_EQ(record->threads[0], record->threads[1]) << c.name;
  }
}

TEST(SerialQueueTest, AFailingExceptionHandlerDoesNotEndTheThread) {
  auto record = std::make_shared<Record>();
  SerialQueue queue("dev.vantorick.test", [](const std::string& text) {
    throw std::runtime_error("the handler failed too: " + text);
  });
  queue.post([] { throw std::runtime_error("first"); });
  queue.post([] { throw std::runtime_error("second"); });
  queue.post([&record] { record->ran(); });
  EXPECT_TRUE(record->waitUntil([&] { return record->threads.size() == 1; }));
}

TEST(SerialQueueTest, ReleasedElsewhereItRunsTheWorkPostedBefore) {
  auto record = std::make_shared<Record>();
  {
    SerialQueue queue("dev.vantorick.test");
    for (int i = 0; i < 100; ++i) queue.post([&record] { record->ran(); });
  }
  // The destructor joined the thread: every item has run by now.
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->threads.size(), 100u);
}

TEST(SerialQueueTest, ReleasedOnItsOwnThreadItRunsNothingAfterTheCurrentItem) {
  auto record = std::make_shared<Record>();
  auto owner = std::make_unique<SerialQueue>("dev.vantorick.test");
  SerialQueue* queue = owner.get();
  std::promise<void> holdFirst;
  auto first = holdFirst.get_future().share();
  // The first item releases the queue; the one queued behind it belongs to the released owner
  // and must not run. Its token goes when the queue's context does.
  queue->post([first, &owner, record] {
    first.wait();
    owner.reset();
    record->ran();  // the current item still finishes
  });
  queue->post([record, token = releaseToken(record)] { record->ran(); });
  queue->post([] {});
  holdFirst.set_value();
  ASSERT_TRUE(record->waitUntil([&] { return record->released; }));
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->threads.size(), 1u);
}

// A queue released on its own thread lets the thread go; joining the threads let go (as the
// process does at exit) waits until that thread has ended, thread-local cleanup included.
TEST(SerialQueueTest, AThreadLetGoIsJoinedLater) {
  struct ThreadEnd {
    std::shared_ptr<Record> record;
    ~ThreadEnd() {
      if (record) record->report("thread ended");
    }
  };
  auto record = std::make_shared<Record>();
  auto owner = std::make_unique<SerialQueue>("dev.vantorick.test");
  owner->post([&owner, record] {
    static thread_local ThreadEnd end;
    end.record = record;
    owner.reset();
    record->ran();
  });
  ASSERT_TRUE(record->waitUntil([&] { return record->threads.size() == 1; }));
  const auto id = [&] {
    std::lock_guard lock(record->mutex);
    return record->threads.front();
  }();
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!SerialQueue::isLetGo(id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(SerialQueue::isLetGo(id));
  SerialQueue::joinThreadsLetGo();
  EXPECT_FALSE(SerialQueue::isLetGo(id));
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->reports, std::vector<std::string>{"thread ended"});
}

TEST(SerialQueueTest, StoppedIsSetByShutdown) {
  SerialQueue queue("dev.vantorick.test");
  EXPECT_FALSE(queue.stopped());
  queue.shutdown();
  EXPECT_TRUE(queue.stopped());
  queue.shutdown();  // idempotent
}

// The OS shows each queue's thread by the part of its label after the common prefix, cut to
// the 15 bytes the kernel keeps.
TEST(SerialQueueTest, ItsThreadIsNamedAfterItsLabel) {
  const struct {
    std::string label;
    std::string name;
  } cases[] = {
      {"dev.vantorick.pool-failover", "pool-failover"},
      {"dev.vantorick.donation-schedule", "donation-schedu"},
      {"device-3", "device-3"},
  };
  for (const auto& c : cases) {
    SerialQueue queue(c.label);
    std::promise<std::string> seen;
    queue.post([&seen] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.set_value(name);
    });
    EXPECT_EQ(seen.get_future().get(), c.name) << c.label;
    EXPECT_EQ(threadName(c.label), c.name);
  }
}

}  // namespace
}  // namespace vantorick
