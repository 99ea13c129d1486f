/*
 * Splits time into equal cycles, each a user window followed by a donation window, and answers
 * from elapsed seconds alone. The constructor rejects bad settings, so the other methods divide by
 * a finite, positive cycle length without checking. No state changes after construction.
 */
#include "core/mining/donation_schedule.hpp"

#include <cmath>

#include "core/common/number_text.hpp"

namespace vantorick {

DonationScheduleError DonationScheduleError::invalidPercent(std::int64_t percent) {
  return {Kind::invalidPercent,
          "Donation percent must be in 0...100, not " + std::to_string(percent)};
}

DonationScheduleError DonationScheduleError::invalidCycleDuration(double seconds) {
  return {Kind::invalidCycleDuration,
          "Donation cycle duration must be finite and positive, not " + numberText(seconds)};
}

DonationSchedule::DonationSchedule(std::int64_t percent, double cycleSeconds)
    : percent_(percent), cycleSeconds_(cycleSeconds) {
  if (percent < 0 || percent > 100) throw DonationScheduleError::invalidPercent(percent);
  // NaN compares false with <= 0, so only the isfinite test catches it.
  if (!std::isfinite(cycleSeconds) || cycleSeconds <= 0) {
    throw DonationScheduleError::invalidCycleDuration(cycleSeconds);
  }
}

// With 5 percent and a cycle of 6000 seconds, this gives 5700.
double DonationSchedule::userSeconds() const {
  return cycleSeconds_ * static_cast<double>(100 - percent_) / 100.0;
}

MiningRecipient DonationSchedule::recipient(double seconds) const {
  if (percent_ <= 0) return MiningRecipient::user;
  if (percent_ >= 100) return MiningRecipient::donation;
  // Negative or non-finite times count as the start of a cycle.
  const double phase =
      std::isfinite(seconds) && seconds > 0 ? std::fmod(seconds, cycleSeconds_) : 0.0;
  // The boundary belongs to the donation: at 11700 seconds the phase is 5700, which is no longer
  // below 5700.
  return phase < userSeconds() ? MiningRecipient::user : MiningRecipient::donation;
}

std::int64_t DonationSchedule::cycleIndex(double seconds) const {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<std::int64_t>(std::trunc(seconds / cycleSeconds_));
}

// With 5 percent of 6000 seconds, 100 gives 5700, while 5700 itself gives 6000. At 100 percent
// only cycle starts are returned; at 0 there is no boundary at all.
std::optional<double> DonationSchedule::nextBoundary(double seconds) const {
  if (percent_ <= 0) return std::nullopt;
  const double t = std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0;
  const double start = cycleSeconds_ * std::floor(t / cycleSeconds_);
  if (percent_ < 100 && t - start < userSeconds()) return start + userSeconds();
  return start + cycleSeconds_;
}

}  // namespace vantorick
