/*
 * Checks the store that gathers mining figures: totals, rates, device states, donation time,
 * temperatures and health. The tests move a ManualEnvironment's clock and temperature by hand, so
 * each duration is an exact number, and the order of clock steps and store calls decides the
 * results. Input goes in through update() and the record and set calls, and comes out through
 * snapshot(), refresh(), history() or health(). refresh() also takes a new temperature reading and
 * may add a point to the hashrate history. One test runs writers and a reader at the same time to
 * check that no count is lost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using testing_support::makeStore;
using testing_support::ManualEnvironment;

void setState(StatisticsStore& store, MinerState state) {
  store.update([state](MinerSnapshot& s) { s.state = state; });
}

// What the start is doing shows until the first batch; from then on the state says the rest.
TEST(StatisticsStoreTest, TheFirstBatchEndsTheStartActivity) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  store->update([](MinerSnapshot& s) { s.activity = "building dataset 99 %"; });
  EXPECT_EQ(store->snapshot().activity, "building dataset 99 %");
  store->recordBatch(1000, 0.5, 2.0, 1.0, std::nullopt, MiningRecipient::user);
  EXPECT_EQ(store->snapshot().activity, std::nullopt);
}

TEST(StatisticsStoreTest, RecordBatchKeepsTotalsAndRates) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  // The state comes first, since the hashrate is shown here only while searching; the end of this
  // test shows it at 0 once stopped.
  setState(*store, MinerState::searching);
  clock.advance(4);
  // The same 1000 nonces are divided by three different times: 1.0 s of window, 2.0 s of search
  // and the 4 s the clock has moved. The 0.5 is GPU time and enters none of these rates. Without a
  // target no shares are expected.
  store->recordBatch(1000, 0.5, 2.0, 1.0, std::nullopt, MiningRecipient::user);
  auto s = store->snapshot();
  EXPECT_EQ(s.nonces, 1000u);
  EXPECT_DOUBLE_EQ(s.hashrate, 1000.0);          // over the one-second window
  EXPECT_DOUBLE_EQ(s.averageHashrate, 500.0);    // over two search seconds
  EXPECT_DOUBLE_EQ(s.effectiveHashrate, 250.0);  // over four session seconds
  EXPECT_EQ(s.shares.expected, 0);

  UInt256::Limbs half{};
  // The first limb is the most significant one. A target of 2^255 out of 2^256 hashes is met by
  // half of them, so 1000 nonces give 500 expected shares.
  half[0] = 0x80000000u;  // 2^255: every second nonce
  store->recordBatch(1000, 0.5, 2.0, std::nullopt, UInt256(half), MiningRecipient::donation);
  s = store->snapshot();
  // Donation work counts twice, in the overall figures and in the donation's own.
  EXPECT_DOUBLE_EQ(s.shares.expected, 500.0);
  EXPECT_DOUBLE_EQ(s.donation.shares.expected, 500.0);
  EXPECT_EQ(s.donation.nonces, 1000u);
  // 1000 nonces over 2.0 s give 500, and the search time is now 2.0 + 2.0.
  EXPECT_DOUBLE_EQ(s.hashrate, 500.0);  // no window: the wall seconds
  EXPECT_DOUBLE_EQ(s.searchSeconds, 4.0);

  setState(*store, MinerState::stopped);
  EXPECT_EQ(store->snapshot().hashrate, 0);
  // A batch that arrives after the stop must not bring the rate back.
  store->recordBatch(10, 0, 1, 1, std::nullopt, MiningRecipient::user);
  EXPECT_EQ(store->snapshot().hashrate, 0);
}

// A held device's reason shows in its figures (and so in /v1/status) only while it is paused;
// the figures read back from their JSON as they were, older documents without the key too.
TEST(StatisticsStoreTest, APauseReasonShowsWhilePaused) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  store->configureDevices({{0, "a", std::nullopt}});
  // The rows run in order on one device, so a row with no reason also checks that the reason of
  // the row before is cleared.
  const struct {
    DeviceState state;
    std::optional<std::string> reason;
    nlohmann::json shown;
  } rows[] = {
      {DeviceState::paused, "operator", "operator"},
      {DeviceState::paused, "temperature", "temperature"},
      {DeviceState::paused, std::nullopt, nullptr},
      {DeviceState::mining, "operator", nullptr},  // held from the next batch on
      {DeviceState::mining, std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    store->setDeviceState(0, row.state);
    store->setDevicePauseReason(0, row.reason);
    const DeviceFigures figures = store->snapshot().devices.at(0);
    // The figures keep the reason in every state; only their JSON hides it, as null, while the
    // device is not paused.
    EXPECT_EQ(figures.pauseReason, row.reason);
    const nlohmann::json document = figures;
    EXPECT_EQ(document.at("pauseReason"), row.shown) << document;
    EXPECT_EQ(document.at("state"), text(row.state));
    DeviceFigures back = document.get<DeviceFigures>();
    // A hidden reason is lost on the way through JSON: the mining row with "operator" reads back
    // with none.
    EXPECT_EQ(back.pauseReason, row.shown.is_null() ? std::nullopt : row.reason);
    nlohmann::json older = document;
    older.erase("pauseReason");
    EXPECT_EQ(older.get<DeviceFigures>().pauseReason, std::nullopt);
  }
}

// Before a window of batches is complete, the rate measured so far is shown for a device that
// mines, and in the rig's total; a device that does not mine keeps 0, and nothing is counted.
TEST(StatisticsStoreTest, AProvisionalRateShowsFromTheFirstBatch) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  store->configureDevices({{0, "a", std::nullopt}, {1, "b", std::nullopt}});
  // Only device 0 is mining, so the total is its 250000 and not 340000 for both.
  store->setDeviceState(0, DeviceState::mining);
  store->setDeviceState(1, DeviceState::building);
  store->recordProvisionalHashrate(250000, 0);
  store->recordProvisionalHashrate(90000, 1);
  auto s = store->snapshot();
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_DOUBLE_EQ(s.devices[0].hashrate, 250000);
  EXPECT_EQ(s.devices[1].hashrate, 0);
  EXPECT_DOUBLE_EQ(s.hashrate, 250000);
  EXPECT_EQ(s.nonces, 0u);
  EXPECT_EQ(s.devices[0].nonces, 0u);

  // The first whole window takes over.
  store->recordBatch(1000, 0.5, 2.0, 1.0, std::nullopt, MiningRecipient::user, 0);
  s = store->snapshot();
  // The measured rate replaces the provisional one instead of being averaged with it: 1000 nonces
  // over a 1.0 s window.
  EXPECT_DOUBLE_EQ(s.devices[0].hashrate, 1000);
  EXPECT_DOUBLE_EQ(s.hashrate, 1000);

  // One device alone, without a rig: the total.
  auto single = makeStore(clock);
  // The first call comes before the search and shows nothing, so the rate is given again once the
  // state is searching.
  single->recordProvisionalHashrate(5000);
  EXPECT_EQ(single->snapshot().hashrate, 0);  // not searching yet
  setState(*single, MinerState::searching);
  single->recordProvisionalHashrate(5000);
  EXPECT_DOUBLE_EQ(single->snapshot().hashrate, 5000);
}

// The history takes the status document's rates at refresh, once per interval.
TEST(StatisticsStoreTest, RefreshSamplesTheHashrateHistoryOncePerInterval) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  const auto interval = HashrateHistory::defaultInterval.count();
  // Sets the state together with the rate, because this store has no devices and would not show a
  // rate outside searching.
  const auto setRate = [&](double rate) {
    store->update([rate](MinerSnapshot& s) {
      s.state = MinerState::searching;
      s.hashrate = rate;
    });
  };
  EXPECT_EQ(store->history().size(), 0u);  // nothing before the first refresh
  setRate(100);
  store->refresh();
  setRate(200);
  // One second short of the interval is refused and the full interval is accepted. The refused
  // refresh does not restart the wait, or the next one, a second later, would be refused as well.
  clock.advance(static_cast<double>(interval) - 1);
  store->refresh();  // too soon: not kept
  clock.advance(1);
  store->refresh();
  setRate(300);
  store->snapshot();  // a plain reading keeps nothing
  clock.advance(static_cast<double>(interval));
  // This refresh comes a full interval after the second sample, so it adds the third, stamped with
  // the time that the returned snapshot carries.
  const auto refreshed = store->refresh();
  const auto samples = store->history().samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].hashrate, 100);
  EXPECT_EQ(samples[1].hashrate, 200);
  EXPECT_EQ(samples[2].hashrate, 300);
  EXPECT_EQ(samples[2].at, refreshed.sampledAt);
  EXPECT_EQ(secondsBetween(samples[0].at, samples[1].at), static_cast<double>(interval));
}

TEST(StatisticsStoreTest, NonFiniteInputsNeverEnterTheStore) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The GPU, search and window times are all unusable here. One NaN added to a running total would
  // make it NaN for good, so such values must be stopped on entry.
  store->recordBatch(10, nan, inf, nan, std::nullopt, MiningRecipient::user);
  store->update([&](MinerSnapshot& s) {
    s.prefetchProgress = nan;
    s.prefetchBuildSeconds = inf;
  });
  const auto s = store->snapshot();
  // A plain number that is not finite becomes 0, while an optional one becomes empty.
  EXPECT_EQ(s.gpuSeconds, 0);
  EXPECT_EQ(s.searchSeconds, 0);
  EXPECT_EQ(s.prefetchProgress, 0);
  EXPECT_FALSE(s.prefetchBuildSeconds.has_value());
  EXPECT_NO_THROW(encodeSnapshot(s));
}

TEST(StatisticsStoreTest, DatasetActivationsAreCountedBySource) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  store->recordDatasetActivation(
      {614400, 1024, 32768, 2.0, 1.5, 2.5, 0, DatasetBuildSource::built});
  store->recordDatasetActivation(
      {614401, 1024, 32768, 1.0, 0.5, 0.25, 0.75, DatasetBuildSource::prefetched});
  store->recordDatasetActivation(
      {614402, 1024, 32768, 1.0, 0.5, 0.25, 0, DatasetBuildSource::prefetched});
  store->recordDatasetActivation(
      {614402, 1024, 32768, 1.0, 0.5, 0.5, 0, DatasetBuildSource::cached});
  const auto s = store->snapshot();
  EXPECT_EQ(s.datasetActivations, 4);
  EXPECT_EQ(s.datasetBuiltActivations, 1);
  EXPECT_EQ(s.datasetPrefetchedActivations, 2);
  EXPECT_EQ(s.datasetCachedActivations, 1);
  // Of the two prefetched activations only the one with a wait of 0.75 s counts as a wait; a wait
  // of 0 does not.
  EXPECT_EQ(s.datasetPrefetchWaits, 1);
  EXPECT_DOUBLE_EQ(s.datasetPrefetchWaitSecondsTotal, 0.75);
  // The sixth value of each activation is added up: 2.5 + 0.25 + 0.25 + 0.5 = 3.5.
  EXPECT_DOUBLE_EQ(s.datasetActivationSecondsTotal, 3.5);
  // Source and size describe the latest activation, not a total.
  EXPECT_EQ(s.datasetSource, DatasetBuildSource::cached);
  EXPECT_EQ(s.datasetBytes, 32768u);
}

TEST(StatisticsStoreTest, DonationWindowIsCountedOnce) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  // At 0 percent no donation time is counted, even while the donation is the scheduled recipient.
  store->configureDonation(0, MiningRecipient::donation);
  clock.advance(10);
  store->setDonationScheduledRecipient(MiningRecipient::donation);
  clock.advance(10);
  EXPECT_EQ(store->snapshot().donation.windowSeconds, 0);  // percent 0: no window

  store->configureDonation(5, MiningRecipient::donation);
  clock.advance(3);
  // The window is still open, so the time since its start is part of the reading. Reading it
  // again, or refreshing, must not add the same 3 s twice.
  EXPECT_DOUBLE_EQ(store->snapshot().donation.windowSeconds, 3);
  EXPECT_DOUBLE_EQ(store->snapshot().donation.windowSeconds, 3);
  EXPECT_DOUBLE_EQ(store->refresh().donation.windowSeconds, 3);
  // Changing to the user closes the window at 3 s, so the next 100 s add nothing.
  store->setDonationScheduledRecipient(MiningRecipient::user);
  clock.advance(100);
  EXPECT_DOUBLE_EQ(store->snapshot().donation.windowSeconds, 3);
  store->setDonationScheduledRecipient(MiningRecipient::donation);
  clock.advance(2);
  // Closes the open window after 2 more seconds, for 3 + 2 = 5 in all; the 50 s that follow are
  // not counted.
  store->finishDonationTiming();
  clock.advance(50);
  EXPECT_DOUBLE_EQ(store->snapshot().donation.windowSeconds, 5);
  // The opening brace makes this match a sample and not just the HELP or TYPE line of the metric.
  EXPECT_NE(store->prometheus().find("vantorick_donation_window_seconds_total{"),
            std::string::npos);
}

TEST(StatisticsStoreTest, ShareCountersFollowTheRecipient) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  store->recordShareFound(MiningRecipient::user);
  store->recordShareFound(MiningRecipient::donation);
  store->recordShareSubmitted(MiningRecipient::donation);
  store->recordShareStale(MiningRecipient::user);
  store->recordShareResult(MiningRecipient::donation, true);
  store->recordShareResult(MiningRecipient::user, false);
  // Both calls name the same recipient, but only the one with true counts as a switch, so the
  // total is 1.
  store->setActiveMiningRecipient(MiningRecipient::donation, true);
  store->setActiveMiningRecipient(MiningRecipient::donation, false);
  store->recordDonationFailure();
  const auto s = store->snapshot();
  // The overall counters include the donation's: 2 shares found in all, 1 of them for the
  // donation. The user's rejected and stale shares leave the donation's last two counters at 0.
  EXPECT_EQ(s.shares, (ShareStatistics{0, 2, 1, 1, 1, 1}));
  EXPECT_EQ(s.donation.shares, (ShareStatistics{0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(s.donation.switches, 1);
  EXPECT_EQ(s.donation.failures, 1);
  EXPECT_EQ(s.donation.activeRecipient, MiningRecipient::donation);
}

TEST(StatisticsStoreTest, TemperaturePeakSurvivesAFailedRead) {
  ManualEnvironment clock;
  clock.setTemperature(SoCTemperatureSample{50, 60, 2});
  auto store = makeStore(clock);
  // The peak follows the maximum reading, 60, and not the average of 50.
  EXPECT_EQ(store->snapshot().socTemperatureSessionPeakCelsius, 60);
  clock.setTemperature(SoCTemperatureSample{70, 80, 1});
  store->refresh();
  clock.setTemperature(SoCTemperatureSample{40, 45, 1});
  store->refresh();
  // With no reading the current values are emptied instead of keeping the old 45, but the peak
  // stays at the 80 seen earlier.
  clock.setTemperature(std::nullopt);
  const auto s = store->refresh();
  EXPECT_FALSE(s.socTemperatureAverageCelsius.has_value());
  EXPECT_FALSE(s.socTemperatureMaximumCelsius.has_value());
  EXPECT_EQ(s.socTemperatureSensorCount, 0);
  EXPECT_EQ(s.temperatureSource, "unavailable");
  EXPECT_EQ(s.socTemperatureSessionPeakCelsius, 80);
}

TEST(StatisticsStoreTest, NonGPUBusyCounterNeverDecreases) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  // The counter adds up the growth between updates, wall time minus GPU time, and never adds less
  // than zero. The first update gives 10 - 3 = 7. The second adds 2 s of wall and 5 s of GPU time,
  // so it stays at 7.
  DatasetWorkMetrics work;
  work.searchCommandWallBusySeconds = 10;  // wall [0, 10]
  work.searchCommandGPUBusySeconds = 3;    // GPU [2, 5]
  store->updateDatasetWork(work);
  EXPECT_EQ(store->snapshot().eventFields().at("gpu_search_command_non_gpu_busy_seconds_total"),
            "7.0");
  work.searchCommandWallBusySeconds = 12;  // wall [1, 12] adds 2
  work.searchCommandGPUBusySeconds = 8;    // GPU [6, 11] adds 5
  store->updateDatasetWork(work);
  EXPECT_EQ(store->snapshot().eventFields().at("gpu_search_command_non_gpu_busy_seconds_total"),
            "7.0");
  // Wall time grows by 8 and GPU time by 1, so 7 is added to the 7 so far. Subtracting the totals,
  // 20 - 9, would give 11 instead of 14.
  work.searchCommandWallBusySeconds = 20;
  work.searchCommandGPUBusySeconds = 9;
  store->updateDatasetWork(work);
  EXPECT_DOUBLE_EQ(store->snapshot().searchNonGPUBusySeconds, 14);
}

TEST(StatisticsStoreTest, ConcurrentWritersAndReadersKeepExactTotals) {
  ManualEnvironment clock;
  auto store = makeStore(clock);
  setState(*store, MinerState::searching);
  constexpr int kWriters = 4;
  constexpr int kBatches = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, because the loop changes it while the threads run.
    // Even numbers mine for the user and odd ones for the donation.
    threads.emplace_back([&, w] {
      const auto recipient = w % 2 == 0 ? MiningRecipient::user : MiningRecipient::donation;
      for (int i = 0; i < kBatches; ++i) {
        // 0.25 and 0.5 are exact in binary, so their sums do not depend on the order in which the
        // threads add them.
        store->recordBatch(3, 0.25, 0.5, 0.5, UInt256::max(), recipient);
        store->recordShareFound(recipient);
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const auto s = store->snapshot();
      // A later snapshot must not show fewer nonces than an earlier one, even while batches are
      // being added.
      EXPECT_GE(s.nonces, last);
      last = s.nonces;
      EXPECT_FALSE(store->prometheus().empty());
    }
  });
  // The writers are joined first, so the reader overlaps with all of their work; only then is it
  // told to stop.
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  const auto s = store->refresh();
  // 3 nonces times 4 writers times 2000 batches is 24000. Half of the writers mine for the
  // donation, which makes 4000 shares found and 12000 nonces there.
  EXPECT_EQ(s.nonces, std::uint64_t{3} * kWriters * kBatches);
  EXPECT_EQ(s.shares.found, kWriters * kBatches);
  EXPECT_EQ(s.donation.shares.found, kWriters / 2 * kBatches);
  EXPECT_DOUBLE_EQ(s.gpuSeconds, 0.25 * kWriters * kBatches);
  EXPECT_DOUBLE_EQ(s.donation.nonces, 3.0 * kWriters / 2 * kBatches);
}

}  // namespace
}  // namespace vantorick

namespace vantorick {
namespace {

// Healthy while searching with a pool; a minute without either turns it unhealthy, and
// searching with the pool again makes it healthy at once. A failed run is never healthy.
TEST(StatisticsStoreHealthTest, AMinuteWithoutAPoolOrHashingIsUnhealthy) {
  // Times in this test add up from the start: the pool comes at 61 s and is lost at once, and the
  // later limits count from there.
  testing_support::ManualEnvironment clock;
  auto store = testing_support::makeStore(clock, MinerMode::mining);
  clock.advance(59);
  EXPECT_TRUE(store->health().ok);  // starting: the first minute is granted
  clock.advance(2);
  auto health = store->health();
  EXPECT_FALSE(health.ok);
  EXPECT_EQ(health.reason, "no pool for 61 s");
  store->update([](MinerSnapshot& s) {
    s.poolConnected = true;
    s.state = MinerState::searching;
  });
  EXPECT_TRUE(store->health().ok);
  store->update([](MinerSnapshot& s) { s.poolConnected = false; });
  // Exactly 60 s without a pool is still healthy; one second more is not. The count starts at the
  // loss of the pool, so the reason says 61 s and not 122 s.
  clock.advance(60);
  EXPECT_TRUE(store->health().ok);
  clock.advance(1);
  EXPECT_EQ(store->health().reason, "no pool for 61 s");
  // The pool is back, so the reason changes to hashing. Its count runs from 61 s, when the store
  // last had both a search and a pool, to 152 s, which gives 91. Counted from the change to
  // building it would be 30 and still healthy.
  store->update([](MinerSnapshot& s) {
    s.poolConnected = true;
    s.state = MinerState::buildingDataset;
  });
  clock.advance(30);
  EXPECT_EQ(store->health().reason, "not hashing for 91 s");
  store->update([](MinerSnapshot& s) { s.state = MinerState::failed; });
  health = store->health();
  EXPECT_FALSE(health.ok);
  // The state comes with the verdict, which tells a failed run from one that is only waiting.
  EXPECT_EQ(health.state, MinerState::failed);
}

}  // namespace
}  // namespace vantorick
