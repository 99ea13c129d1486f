#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/error.hpp"
#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// MiningRecipient (user / donation) and its texts live with the statistics that carry it.

class DonationScheduleError : public Error {
 public:
  enum class Kind { invalidPercent, invalidCycleDuration };

  static DonationScheduleError invalidPercent(std::int64_t percent);
  static DonationScheduleError invalidCycleDuration(double seconds);

  Kind kind() const { return kind_; }

 private:
  DonationScheduleError(Kind kind, const std::string& description)
      : Error(description), kind_(kind) {}
  Kind kind_;
};

// Which recipient a run works for at each moment: every cycle starts with the user's window
// and ends with the donation window. Pure arithmetic on seconds since the schedule started.
class DonationSchedule {
 public:
  static constexpr double defaultCycleSeconds = 6000;

  // Throws DonationScheduleError; the percentage is checked first.
  DonationSchedule(std::int64_t percent, double cycleSeconds = defaultCycleSeconds);

  std::int64_t percent() const { return percent_; }
  double cycleSeconds() const { return cycleSeconds_; }
  bool isEnabled() const { return percent_ > 0; }

  MiningRecipient recipient(double seconds) const;
  std::int64_t cycleIndex(double seconds) const;
  // The first moment after `seconds` at which the answer changes or a cycle begins.
  std::optional<double> nextBoundary(double seconds) const;

 private:
  double userSeconds() const;

  std::int64_t percent_;
  double cycleSeconds_;
};

}  // namespace vantorick
