/*
 * Pins a schedule that splits time into cycles, each with the user's part first and the donation's
 * part at the end. A time yields a recipient, a cycle index and the next boundary, and the tests
 * check these against a table and then by walking from boundary to boundary. Invalid settings must
 * throw from the constructor with an exact kind and text, and recipient names decode only when
 * they match exactly.
 */
#include "core/mining/donation_schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace vantorick {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto user = MiningRecipient::user;
constexpr auto donation = MiningRecipient::donation;

struct TimeCase {
  std::int64_t percent;
  double cycle;
  double t;
  MiningRecipient recipient;
  std::int64_t cycleIndex;
  std::optional<double> nextBoundary;
};

TEST(DonationSchedule, AnswersForATableOfTimes) {
  // With 10 percent of 6000 the donation takes the last 600, so the switch falls at 5400 and the
  // cycle ends at 6000. For 50 percent of 10, time 25 lies in cycle 2 (20 to 30), exactly on its
  // switch, so it already belongs to the donation. Negative and non-finite times answer as time 0
  // does. At 100 percent the cycle end still counts as a boundary though the recipient stays the
  // same; at 0 percent there is none.
  const TimeCase cases[] = {
      {10, 6000, 0, user, 0, 5400},           {10, 6000, 5399.999, user, 0, 5400},
      {10, 6000, 5400, donation, 0, 6000},    {10, 6000, 5999.9, donation, 0, 6000},
      {10, 6000, 6000, user, 1, 11400},       {10, 6000, 11400, donation, 1, 12000},
      {10, 6000, -5, user, 0, 5400},          {10, 6000, -kInf, user, 0, 5400},
      {10, 6000, kInf, user, 0, 5400},        {10, 6000, kNaN, user, 0, 5400},
      {100, 6000, 0, donation, 0, 6000},      {100, 6000, 6000, donation, 1, 12000},
      {100, 6000, -1, donation, 0, 6000},     {0, 6000, 0, user, 0, std::nullopt},
      {0, 6000, 5400, user, 0, std::nullopt}, {50, 10, 4.999, user, 0, 5},
      {50, 10, 25, donation, 2, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("percent " + std::to_string(c.percent) + " t " + std::to_string(c.t));
    const DonationSchedule schedule(c.percent, c.cycle);
    EXPECT_EQ(schedule.recipient(c.t), c.recipient);
    EXPECT_EQ(schedule.cycleIndex(c.t), c.cycleIndex);
    EXPECT_EQ(schedule.nextBoundary(c.t), c.nextBoundary);
    EXPECT_EQ(schedule.isEnabled(), c.percent > 0);
  }
}

TEST(DonationSchedule, BoundaryIsTheFirstMomentOfTheNewState) {
  const DonationSchedule schedule(10, 6000);
  double t = 0;
  MiningRecipient previous = schedule.recipient(t);
  for (int step = 0; step < 6; ++step) {
    // Dereferencing is fine here because a 10 percent schedule always has a next boundary.
    const double boundary = *schedule.nextBoundary(t);
    // Each boundary must lie strictly after the time asked about, or the walk would stand still on
    // it.
    ASSERT_GT(boundary, t);
    // The largest double below the boundary still has the old recipient, which leaves no gap
    // before the switch.
    EXPECT_EQ(schedule.recipient(std::nextafter(boundary, 0.0)), previous);
    previous = schedule.recipient(boundary);
    t = boundary;
  }
  // Six steps visit 5400, 6000, 11400, 12000, 17400 and 18000, the end of the third cycle.
  EXPECT_EQ(t, 18000);
}

struct ErrorCase {
  std::int64_t percent;
  double cycle;
  DonationScheduleError::Kind kind;
  std::string text;
};

TEST(DonationSchedule, RefusesInvalidSettingsWithTheirTexts) {
  const std::string percentText = "Donation percent must be in 0...100, not ";
  const std::string cycleText = "Donation cycle duration must be finite and positive, not ";
  // The row with 101 and 0 breaks both rules and expects the percent error, so the percent is
  // checked first.
  const ErrorCase cases[] = {
      {101, 6000, DonationScheduleError::Kind::invalidPercent, percentText + "101"},
      {-1, 6000, DonationScheduleError::Kind::invalidPercent, percentText + "-1"},
      {101, 0, DonationScheduleError::Kind::invalidPercent, percentText + "101"},
      {10, 0, DonationScheduleError::Kind::invalidCycleDuration, cycleText + "0.0"},
      {10, -2.5, DonationScheduleError::Kind::invalidCycleDuration, cycleText + "-2.5"},
      {10, kInf, DonationScheduleError::Kind::invalidCycleDuration, cycleText + "inf"},
      {10, kNaN, DonationScheduleError::Kind::invalidCycleDuration, cycleText + "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      DonationSchedule(c.percent, c.cycle);
      // Reached only when the constructor did not throw; the failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const DonationScheduleError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.description(), c.text);
    }
  }
}

TEST(MiningRecipientText, DecodesOnlyTheExactTexts) {
  EXPECT_EQ(fromText<MiningRecipient>("user"), user);
  EXPECT_EQ(fromText<MiningRecipient>("donation"), donation);
  EXPECT_EQ(fromText<MiningRecipient>("User"), std::nullopt);
  EXPECT_EQ(text(donation), "donation");
}

}  // namespace
}  // namespace vantorick
