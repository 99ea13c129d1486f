/*
 * Runs BatchPacing against a real statistics store and a loop report, with its pause, heat,
 * heartbeat and wait functions supplied by the test, so waits are recorded instead of slept. The
 * first two tests call beforeBatch once per case, then compare its answer with what those
 * functions saw and with what the store's snapshot shows. The last test needs no rig, as
 * batchNonces is static and works from the configuration alone.
 */
#include "cli/mining/batch_pacing.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/mining/coordinator_test_support.hpp"

namespace vantorick {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kDevice = 3;

// The statistics of a one-device rig, and the report of its loop.
struct Pacing {
  Pacing() { stats->configureDevices({{kDevice, "test device", std::nullopt}}); }
  // A destructor's body runs before the members go, so the session ends while the writer, the
  // store and the log file are still there.
  ~Pacing() { coordinator->finishSession(); }

  DeviceState state() const { return stats->snapshot().devices.front().state; }

  // The order of these members matters: the writer needs the log's path, the coordinator needs the
  // store and the writer, and the report refers to both coordinator and store. Destruction runs
  // backwards, so the log removes its file last.
  testing::EventLogFile log;
  std::ostringstream diagnostics;
  std::shared_ptr<StatisticsStore> stats = std::make_shared<StatisticsStore>(
      MinerMode::mining, "efficiency", std::nullopt, std::nullopt, std::nullopt);
  std::shared_ptr<JSONLEventWriter> writer =
      std::make_shared<JSONLEventWriter>(log.path(), diagnostics);
  std::shared_ptr<MiningCoordinator> coordinator = [this] {
    MiningCoordinatorSettings settings;
    settings.uptime = [] { return 0.0; };
    // Work put on this queue runs only through runNext, which no test here calls, so delayed tasks
    // stay pending.
    settings.scheduleQueue = std::make_shared<testing::ManualTaskQueue>();
    return MiningCoordinator::create(stats, writer, settings);
  }();
  LoopReport report{*coordinator, *stats, kDevice, "test device", nullptr};
};

// Held back by its rig, the device shows as paused and gives no sign of searching; released,
// it mines again. A wait that the work outlives ends with no batch.
TEST(BatchPacing, ARigPauseHoldsTheNextBatchUntilReleasedOrTheWorkIsGone) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "work replaced");
    Pacing pacing;
    // Starting from mining makes the paused state seen during the wait a change that beforeBatch
    // itself caused.
    pacing.report.state(DeviceState::mining);
    bool paused = true;
    bool current = true;
    std::vector<bool> beats;
    std::vector<DeviceState> statesWhileWaiting;
    BatchPacingSettings settings;
    settings.profile = PerformanceProfile::peak;
    settings.paused = [&] { return paused; };
    settings.heartbeat = [&](bool searching) { beats.push_back(searching); };
    // One call stands for time passing. In the released case the pause ends and the work stays
    // current; in the other the pause holds and the work goes away.
    settings.wait = [&](milliseconds) {
      statesWhileWaiting.push_back(pacing.state());
      if (released) paused = false;
      current = released;
    };
    BatchPacing batches(*pacing.stats, pacing.report, settings);
    EXPECT_EQ(batches.beforeBatch([&] { return current; }), released);
    // A single entry also proves that one wait was enough for either ending.
    EXPECT_EQ(statesWhileWaiting, std::vector<DeviceState>{DeviceState::paused});
    if (released) {
      EXPECT_EQ(beats, (std::vector<bool>{false, true}));
      EXPECT_EQ(pacing.state(), DeviceState::mining);
    } else {
      EXPECT_EQ(beats, std::vector<bool>{false});
      EXPECT_EQ(pacing.state(), DeviceState::paused);
    }
  }
}

// The efficiency profile waits before each batch while the system is hot, and the statistics
// say so; the peak profile never reads the thermal state.
TEST(BatchPacing, HotStatesPauseTheEfficiencyProfileOnly) {
  const struct {
    PerformanceProfile profile;
    ThermalState state;
    std::vector<milliseconds> waits;
    bool paused;
  } cases[] = {
      {PerformanceProfile::efficiency, ThermalState::serious, {milliseconds(250)}, true},
      {PerformanceProfile::efficiency, ThermalState::critical, {milliseconds(2000)}, true},
      {PerformanceProfile::efficiency, ThermalState::fair, {}, false},
      {PerformanceProfile::efficiency, ThermalState::nominal, {}, false},
      {PerformanceProfile::peak, ThermalState::critical, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text(c.profile)) + " " + std::to_string(static_cast<int>(c.state)));
    Pacing pacing;
    bool read = false;
    std::vector<milliseconds> waits;
    BatchPacingSettings settings;
    settings.profile = c.profile;
    settings.thermalState = [&] {
      read = true;
      return c.state;
    };
    settings.wait = [&](milliseconds duration) { waits.push_back(duration); };
    BatchPacing batches(*pacing.stats, pacing.report, settings);
    // A hot state delays a batch but does not block it: with serious still reported after the 250
    // ms wait, beforeBatch returns true.
    EXPECT_TRUE(batches.beforeBatch([] { return true; }));
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(pacing.stats->snapshot().paused, c.paused);
    EXPECT_EQ(read, c.profile == PerformanceProfile::efficiency);
  }
}

// The smaller setting wins for a background build: 65,536 against 1,048,576 gives 65,536, while
// 4,194,304 is cut to 1,048,576.
TEST(BatchPacing, ABackgroundBuildGetsTheSmallerBatch) {
  MetalExecutionConfiguration configuration;
  configuration.batchNonces = 1 << 20;
  configuration.prebuildBatchNonces = 1 << 16;
  EXPECT_EQ(BatchPacing::batchNonces(configuration, false), 1 << 20);
  EXPECT_EQ(BatchPacing::batchNonces(configuration, true), 1 << 16);
  configuration.prebuildBatchNonces = 1 << 22;  // never more than the usual batch
  EXPECT_EQ(BatchPacing::batchNonces(configuration, true), 1 << 20);
}

}  // namespace
}  // namespace vantorick
