#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/stats/json_text.hpp"

namespace vantorick {

// The rig's hash rate at one moment: the total and each device's (by device index).
struct HashrateSample {
  WallTime at;
  double hashrate = 0;
  std::vector<std::pair<std::int64_t, double>> devices;
  friend bool operator==(const HashrateSample&, const HashrateSample&) = default;
};

// The total and per-device rates of a `/v1/status` document. A missing `devices` array is no
// device; a missing or non-finite rate reads as 0.
HashrateSample hashrateSampleOf(WallTime at, const nlohmann::json& status);

// The recent hash rates as a ring of fixed capacity: at most one sample per interval, the
// oldest overwritten once it is full, so that it holds `capacity x interval` of history (one
// hour by default). Not synchronised: its owner guards it.
class HashrateHistory {
 public:
  static constexpr std::chrono::seconds defaultInterval{10};
  static constexpr std::size_t defaultCapacity = 360;

  // A capacity of 0 keeps one sample; an interval below a second is a second.
  explicit HashrateHistory(std::chrono::seconds interval = defaultInterval,
                           std::size_t capacity = defaultCapacity);

  // True when a sample taken at `time` would be kept: the first one, one at least an interval
  // after the last kept, or one before it (the wall clock was set back).
  bool due(WallTime time) const;
  // Keeps the sample when it is due; true when kept.
  bool offer(HashrateSample sample);

  // Oldest first.
  std::vector<HashrateSample> samples() const;
  std::size_t size() const { return ring_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::chrono::seconds interval() const { return interval_; }

  // {"intervalSeconds", "capacity", "samples": [{"at", "hashrate", "devices": [{"index",
  // "hashrate"}]}]}, oldest first.
  nlohmann::json toJSON() const;

 private:
  std::chrono::seconds interval_;
  std::size_t capacity_;
  std::vector<HashrateSample> ring_;
  std::size_t next_ = 0;  // where the next sample goes once the ring is full
  std::optional<WallTime> lastAt_;
};

}  // namespace vantorick
