/*
 * Reduces status documents to hash rate samples and keeps the latest ones in a ring. offer() takes
 * a sample only when due() lets it pass, appends until the ring is full and then overwrites the
 * oldest. samples() unrolls the ring into arrival order, and toJSON() writes out that same order.
 */
#include "core/stats/hashrate_history.hpp"

#include <algorithm>
#include <cmath>

namespace vantorick {

namespace {

double rateIn(const nlohmann::json& object) {
  if (!object.is_object()) return 0;
  const auto it = object.find("hashrate");
  if (it == object.end() || !it->is_number()) return 0;
  const double rate = it->get<double>();
  return std::isfinite(rate) ? rate : 0;
}

}  // namespace

HashrateSample hashrateSampleOf(WallTime at, const nlohmann::json& status) {
  HashrateSample sample{at, rateIn(status), {}};
  if (!status.is_object()) return sample;
  const auto devices = status.find("devices");
  if (devices == status.end() || !devices->is_array()) return sample;
  // The position stands in for a missing or non-integer index: [{"index": 3}, {}] gives devices 3
  // and 1. Duplicates are kept, as in [{"index": 1}, {}].
  for (std::size_t position = 0; position < devices->size(); ++position) {
    const auto& device = (*devices)[position];
    std::int64_t index = static_cast<std::int64_t>(position);
    if (device.is_object() && device.contains("index") && device["index"].is_number_integer()) {
      index = device["index"].get<std::int64_t>();
    }
    sample.devices.emplace_back(index, rateIn(device));
  }
  return sample;
}

HashrateHistory::HashrateHistory(std::chrono::seconds interval, std::size_t capacity)
    : interval_(std::max(interval, std::chrono::seconds(1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {
  ring_.reserve(capacity_);
}

bool HashrateHistory::due(WallTime time) const {
  // With a 10 s interval and the last sample at 100, 109 is refused while 110 and 90 are taken.
  return !lastAt_ || time < *lastAt_ || time - *lastAt_ >= interval_;
}

bool HashrateHistory::offer(HashrateSample sample) {
  if (!due(sample.at)) return false;
  lastAt_ = sample.at;
  if (ring_.size() < capacity_) {
    ring_.push_back(std::move(sample));
  } else {
    ring_[next_] = std::move(sample);
    // Stays 0 until the ring is full, then marks the oldest slot. With capacity 3, the fourth
    // sample goes to slot 0 and `next_` becomes 1, so samples() reads slots 1, 2, 0.
    next_ = (next_ + 1) % capacity_;
  }
  return true;
}

std::vector<HashrateSample> HashrateHistory::samples() const {
  std::vector<HashrateSample> ordered;
  ordered.reserve(ring_.size());
  for (std::size_t k = 0; k < ring_.size(); ++k)
    ordered.push_back(ring_[(next_ + k) % ring_.size()]);
  return ordered;
}

nlohmann::json HashrateHistory::toJSON() const {
  nlohmann::json samplesJSON = nlohmann::json::array();
  for (const auto& sample : samples()) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& [index, rate] : sample.devices) {
      devices.push_back({{"index", index}, {"hashrate", rate}});
    }
    samplesJSON.push_back({{"at", isoDate(sample.at)},
                           {"hashrate", sample.hashrate},
                           {"devices", std::move(devices)}});
  }
  return {{"intervalSeconds", interval_.count()},
          {"capacity", capacity_},
          {"samples", std::move(samplesJSON)}};
}

}  // namespace vantorick
