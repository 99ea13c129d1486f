/*
 * Exercises a bounded history of hashrate samples: an offered sample is kept only when the
 * interval since the last kept one has passed, and once the capacity is reached a new sample
 * pushes out the oldest. Samples come back in the order they were kept, both from samples() and in
 * the JSON document. A separate conversion turns a status document into a sample and replaces
 * unusable figures with zero. All times are offsets from one fixed start, so no test reads the
 * real clock.
 */
#include "core/stats/hashrate_history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantorick {
namespace {

using nlohmann::json;

// This is 2027-01-15T08:00:00Z, which is why at(10) appears as 08:00:10Z in the document test.
const WallTime kStart{std::chrono::seconds(1'800'000'000)};

WallTime at(std::int64_t seconds) {
  return kStart + std::chrono::seconds(seconds);
}

// Leaves the device list empty, for tests that look only at times and totals.
HashrateSample sample(std::int64_t seconds, double rate) {
  return {at(seconds), rate, {}};
}

// The tests give each sample a distinct rate, so this list tells which samples survived and in
// what order.
std::vector<double> rates(const HashrateHistory& history) {
  std::vector<double> values;
  for (const auto& s : history.samples()) values.push_back(s.hashrate);
  return values;
}

// The interval follows the kept samples rather than a fixed grid: after 21 is kept the next is due
// at 31, so 30 is turned down although it is a multiple of ten.
TEST(HashrateHistoryTest, KeepsAtMostOneSamplePerInterval) {
  HashrateHistory history(std::chrono::seconds(10), 8);
  struct Offer {
    std::int64_t second;
    bool kept;
  };
  // Due counts from the last kept sample, not from the last offered one.
  const Offer offers[] = {{0, true},   {5, false}, {9, false},  {10, true},
                          {19, false}, {21, true}, {30, false}, {31, true}};
  for (const auto& offer : offers) {
    // due() is asked first and offer() must agree, so asking may not change the history.
    EXPECT_EQ(history.due(at(offer.second)), offer.kept) << offer.second;
    EXPECT_EQ(history.offer(sample(offer.second, static_cast<double>(offer.second))), offer.kept)
        << offer.second;
  }
  EXPECT_EQ(rates(history), (std::vector<double>{0, 10, 21, 31}));
}

// Covers a history not yet full, exactly full, one over, and wrapped around several times, with
// capacity 1 as the smallest ring.
TEST(HashrateHistoryTest, WrapsAroundKeepingTheNewestOldestFirst) {
  struct Case {
    std::size_t capacity;
    int offered;
  };
  for (const auto& c :
       {Case{1, 1}, Case{1, 3}, Case{4, 3}, Case{4, 4}, Case{4, 5}, Case{4, 11}, Case{360, 1000}}) {
    HashrateHistory history(std::chrono::seconds(1), c.capacity);
    // Samples come one second apart at an interval of one second, so each is due and only the
    // capacity limits what stays.
    for (int k = 0; k < c.offered; ++k) ASSERT_TRUE(history.offer(sample(k, k)));
    const auto kept = std::min<std::size_t>(c.capacity, static_cast<std::size_t>(c.offered));
    ASSERT_EQ(history.size(), kept) << c.capacity << "/" << c.offered;
    const auto samples = history.samples();
    // Fatal, because the loop below indexes up to `kept`.
    ASSERT_EQ(samples.size(), kept);
    // Capacity 4 with 11 offered keeps 4, and the first expected rate is 11 - 4 + 0 = 7, then 8,
    // 9, 10. The unsigned subtraction cannot wrap, as `kept` is at most the number offered.
    for (std::size_t k = 0; k < kept; ++k) {
      // The last `kept` offered, in the order they came.
      EXPECT_EQ(samples[k].hashrate, static_cast<double>(c.offered - kept + k))
          << c.capacity << "/" << c.offered << " at " << k;
    }
  }
}

TEST(HashrateHistoryTest, BoundsOfIntervalAndCapacity) {
  const HashrateHistory hour;
  // Pins the product only: interval and capacity may change together as long as the default still
  // spans an hour.
  EXPECT_EQ(hour.interval() * static_cast<long>(hour.capacity()), std::chrono::hours(1));
  // Zero for either is raised to one, giving a history that holds one sample and takes one per
  // second.
  HashrateHistory degenerate(std::chrono::seconds(0), 0);
  EXPECT_EQ(degenerate.capacity(), 1u);
  EXPECT_EQ(degenerate.interval(), std::chrono::seconds(1));
  EXPECT_TRUE(degenerate.offer(sample(0, 1)));
  // 999 ms is still too early, so the comparison must not round to whole seconds.
  EXPECT_FALSE(degenerate.offer({kStart + std::chrono::milliseconds(999), 2, {}}));
  EXPECT_TRUE(degenerate.offer(sample(1, 3)));
  EXPECT_EQ(rates(degenerate), std::vector<double>{3});
}

// A wall clock set back must not stop the history until it catches up again.
TEST(HashrateHistoryTest, AClockSetBackStartsAfresh) {
  HashrateHistory history(std::chrono::seconds(10), 4);
  ASSERT_TRUE(history.offer(sample(1000, 1)));
  // Earlier than the last kept sample, so it is taken at once and the interval counts from here: 5
  // is too early, 10 is due. Without this, nothing would be kept until second 1010.
  EXPECT_TRUE(history.offer(sample(0, 2)));
  EXPECT_FALSE(history.offer(sample(5, 3)));
  EXPECT_TRUE(history.offer(sample(10, 4)));
  // The old sample stays in front: the order is that of arrival, not of the times.
  EXPECT_EQ(rates(history), (std::vector<double>{1, 2, 4}));
}

// A status document of any shape gives a sample. A rate that is missing, not a number or not
// finite becomes 0, a device without an index takes its position in the array, and a broken device
// entry still holds its place.
TEST(HashrateHistoryTest, SampleOfAStatusDocument) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    json status;
    double total;
    std::vector<std::pair<std::int64_t, double>> devices;
  };
  const std::vector<Case> cases{
      {"no devices key", json{{"hashrate", 12.5}}, 12.5, {}},
      {"devices",
       json{{"hashrate", 3.0},
            {"devices", json::array({json{{"index", 0}, {"hashrate", 1.0}},
                                     json{{"index", 3}, {"hashrate", 2.0}}})}},
       3.0,
       {{0, 1.0}, {3, 2.0}}},
      {"index missing: the position",
       json{{"hashrate", 1}, {"devices", json::array({json::object(), json{{"hashrate", 7}}})}},
       1.0,
       {{0, 0.0}, {1, 7.0}}},
      {"devices not an array", json{{"hashrate", 1}, {"devices", "two"}}, 1.0, {}},
      {"rate not a number",
       json{{"hashrate", "fast"},
            {"devices", json::array({json{{"index", 0}, {"hashrate", nullptr}}})}},
       0.0,
       {{0, 0.0}}},
      {"non-finite rate", json{{"hashrate", infinity}}, 0.0, {}},
      {"entry not an object",
       json{{"hashrate", 2}, {"devices", json::array({5})}},
       2.0,
       {{0, 0.0}}},
      {"not an object", json::array({1, 2}), 0.0, {}},
  };
  for (const auto& c : cases) {
    const auto s = hashrateSampleOf(kStart, c.status);
    // The time comes from the argument, even when the document is not an object.
    EXPECT_EQ(s.at, kStart) << c.name;
    EXPECT_EQ(s.hashrate, c.total) << c.name;
    EXPECT_EQ(s.devices, c.devices) << c.name;
  }
}

TEST(HashrateHistoryTest, DocumentListsSamplesOldestFirst) {
  HashrateHistory history(std::chrono::seconds(10), 2);
  history.offer({at(0), 1, {{0, 1}}});
  history.offer({at(10), 2, {{0, 0.5}, {1, 1.5}}});
  // The third sample in a history of two, so the one at second 0 has to be gone from the document.
  history.offer({at(20), 3, {}});
  EXPECT_EQ(history.toJSON(), json::parse(R"({
    "intervalSeconds": 10, "capacity": 2,
    "samples": [
      {"at": "2027-01-15T08:00:10Z", "hashrate": 2.0,
       "devices": [{"index": 0, "hashrate": 0.5}, {"index": 1, "hashrate": 1.5}]},
      {"at": "2027-01-15T08:00:20Z", "hashrate": 3.0, "devices": []}
    ]})"));
  // An empty history gives an empty array; a json value never filled would be null instead.
  EXPECT_EQ(HashrateHistory().toJSON()["samples"], json::array());
}

}  // namespace
}  // namespace vantorick
