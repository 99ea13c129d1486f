#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/common/delayed_task_queue.hpp"
#include "cli/mining/mining_coordinator.hpp"

namespace vantorick::testing {

// A pool client that only counts what it is asked to do.
class FakeClient : public MiningStratumClient {
 public:
  void connect() override { ++connects; }
  void disconnect() override { ++disconnects; }
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce) override {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mutex);
      submitted.push_back({job.id, nonce});
      id = nextID++;
    }
    if (answerAtOnce) answerAtOnce(id);  // the pool's answer before submit has returned
    return id;
  }
  std::function<void(std::int64_t)> answerAtOnce;
  bool takesSharesFor(const ErgoStratumJob&) const override { return takesShares; }
  std::optional<std::size_t> positionOf(const ErgoStratumJob&) const override { return position; }

  std::atomic<bool> takesShares = true;
  std::optional<std::size_t> position;  // in a pool list; set before use

  std::atomic<int> connects = 0;
  std::atomic<int> disconnects = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> submitted;
  std::int64_t nextID = 10;
};

// Delayed tasks that run only when the test says so.
class ManualTaskQueue : public DelayedTaskQueue {
 public:
  struct Entry : Task {
    void cancel() override { cancelled = true; }
    double delay = 0;
    std::function<void()> work;
    std::atomic<bool> cancelled = false;
  };

  std::shared_ptr<Task> after(double seconds, std::function<void()> work) override {
    auto entry = std::make_shared<Entry>();
    entry->delay = seconds;
    entry->work = std::move(work);
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    return entry;
  }

  // The delays of the tasks not cancelled and not yet run, in the order they were made.
  std::vector<double> pendingDelays() {
    std::lock_guard lock(mutex_);
    std::vector<double> delays;
    for (const auto& entry : entries_) {
      if (!entry->cancelled) delays.push_back(entry->delay);
    }
    return delays;
  }

  // Runs the oldest pending task; false when there is none.
  bool runNext() {
    std::shared_ptr<Entry> next;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!(*it)->cancelled) {
          next = *it;
          entries_.erase(it);
          break;
        }
      }
    }
    if (!next) return false;
    next->work();
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// A temporary event log file and its records.
class EventLogFile {
 public:
  EventLogFile() {
    path_ = std::filesystem::temp_directory_path() /
            ("vantorick-events-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::random_device{}()) + ".jsonl");
    std::filesystem::remove(path_);
  }
  ~EventLogFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
    return records;
  }
  std::vector<nlohmann::json> recordsOfType(const std::string& type) const {
    std::vector<nlohmann::json> found;
    for (auto& record : records()) {
      if (record["type"] == type) found.push_back(record);
    }
    return found;
  }
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vantorick::testing
