#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vantorick {

// The watchdog's view of one device, as one unit under one lock: which loop is current (its
// generation), whether it is searching, and when it last finished a batch. A beat of a loop the
// watchdog already replaced changes nothing: it must never mark the fresh loop searching while
// that loop still builds its dataset (it would be restarted again, and again).
class DeviceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  bool current(std::uint64_t generation) const { return this->generation() == generation; }
  // The loop of `generation` finished a batch (searching) or stopped searching.
  void beat(std::uint64_t generation, bool searching, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    lastBeat_ = now;
    searching_ = searching;
    if (searching) minedSinceFailure_ = true;
  }
  // Searching, and no batch for longer than `limit`.
  bool hung(Clock::duration limit, Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mutex_);
    return searching_ && now - lastBeat_ > limit;
  }
  bool searching() const {
    std::lock_guard lock(mutex_);
    return searching_;
  }
  // Replaces the current loop: the fresh one starts not searching. Returns its generation.
  std::uint64_t restart(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    searching_ = false;
    lastBeat_ = now;
    return ++generation_;
  }
  // Whether the loop of `generation` mined since its last failure; clears the mark.
  bool takeMinedSinceFailure(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    return std::exchange(minedSinceFailure_, false);
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool searching_ = false;
  bool minedSinceFailure_ = false;
  Clock::time_point lastBeat_ = Clock::now();
};

}  // namespace vantorick
