/*
 * Gives statistics tests a store whose clock and temperature come from an object the test changes
 * by hand. The store receives callbacks that read this object under its mutex, so a change made
 * between two store calls is seen at the next reading.
 */
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/stats/statistics_store.hpp"

namespace vantorick::testing_support {

// A wall clock and sensors the test moves by hand.
class ManualEnvironment {
 public:
  ManualEnvironment() : now_(WallTime(std::chrono::seconds(1'800'000'000))) {}

  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    // The cast drops any fraction finer than the clock's tick.
    now_ += std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
  }
  void setTemperature(std::optional<SoCTemperatureSample> sample) {
    std::lock_guard lock(mutex_);
    temperature_ = sample;
  }
  WallTime now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // The first two callbacks capture this, so the object must outlive any store that may still call
  // them.
  StatisticsEnvironment environment() {
    return {[this] { return now(); },
            [this] {
              std::lock_guard lock(mutex_);
              return temperature_;
            },
            [] { return std::string("nominal"); }};
  }

 private:
  mutable std::mutex mutex_;
  WallTime now_;
  std::optional<SoCTemperatureSample> temperature_;
};

inline std::shared_ptr<StatisticsStore> makeStore(ManualEnvironment& environment,
                                                  MinerMode mode = MinerMode::benchmark) {
  return std::make_shared<StatisticsStore>(mode, "efficiency", std::nullopt, std::nullopt,
                                           std::nullopt, environment.environment());
}

}  // namespace vantorick::testing_support
