// A rig of two devices on the real GPU path (two solvers on the PoCL device, small tables)
// against the test pool: containment of a failing device, the end of a run no device can
// mine, and the watchdog.
#include "cli/mining/mining_rig.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "cli/build_progress.hpp"
#include "cli/mining/rig_fixture.hpp"
#include "core/common/error.hpp"

namespace vantorick {
namespace {

using testing::device;
using testing::RigFixture;

TEST(MiningRig, BothDevicesMineDisjointNoncesAndTheirFiguresAddUp) {
  RigFixture fixture([](MiningRigSettings&) {});
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return device(s, 0).shares.accepted >= 3 && device(s, 1).shares.accepted >= 3;
  }));
  fixture.finish();
  const MinerSnapshot s = fixture.stats->snapshot();
  // The test pool rejects a nonce sent twice: the devices' ranges never overlap.
  EXPECT_EQ(fixture.pool->statistics().rejected, 0u);
  EXPECT_EQ(fixture.pool->statistics().connections, 1u);
  std::uint64_t nonces = 0;
  DeviceShares shares;
  for (const auto& figures : s.devices) {
    nonces += figures.nonces;
    shares.found += figures.shares.found;
    shares.accepted += figures.shares.accepted;
    shares.stale += figures.shares.stale;
    EXPECT_EQ(figures.verifiedCandidates, figures.shares.found);
    EXPECT_EQ(figures.restarts, 0) << fixture.operatorLines.str();
  }
  EXPECT_EQ(nonces, s.nonces);
  EXPECT_EQ(shares.found, s.shares.found);
  EXPECT_EQ(shares.accepted, s.shares.accepted);
  EXPECT_EQ(shares.stale, s.shares.stale);
  EXPECT_EQ(fixture.count("share_accepted", "0") + fixture.count("share_accepted", "1"),
            static_cast<std::size_t>(s.shares.accepted));
  EXPECT_EQ(fixture.count("share_accepted", "1"),
            static_cast<std::size_t>(device(s, 1).shares.accepted));
}

TEST(MiningRig, AFailingDeviceIsRetriedWhileTheOtherMines) {
  std::atomic<int> attempts = 0;
  RigFixture fixture([&attempts](MiningRigSettings& rig) {
    rig.createSolver = [&attempts, create = rig.createSolver](const RigDevice& device) {
      if (device.index == 1) {
        ++attempts;
        throw MetalSolverError::commandEncoding();
      }
      return create(device);
    };
  });
  ASSERT_TRUE(fixture.waitFor([&attempts](const MinerSnapshot& s) {
    return device(s, 0).shares.accepted >= 3 && attempts >= 3;
  })) << fixture.operatorLines.str();
  fixture.finish();
  EXPECT_FALSE(fixture.failure);
  const MinerSnapshot s = fixture.stats->snapshot();
  EXPECT_EQ(device(s, 1).shares.found, 0);
  EXPECT_GE(device(s, 1).restarts, 2);
  EXPECT_GE(fixture.count("device_failed", "1"), 3u);
  EXPECT_EQ(fixture.count("device_failed", "0"), 0u);
  EXPECT_NE(fixture.operatorLines.str().find("device 1 (test device 1) failed: "),
            std::string::npos);
}

TEST(MiningRig, TheRunEndsWithTheErrorWhenNoDeviceCanMine) {
  RigFixture fixture([](MiningRigSettings& rig) {
    rig.createSolver = [](const RigDevice&) -> std::shared_ptr<MetalAutolykosSolver> {
      throw MetalSolverError::commandEncoding();
    };
  });
  ASSERT_TRUE(fixture.waitUntilEnded());
  ASSERT_TRUE(fixture.failure);
  try {
    std::rethrow_exception(fixture.failure);
  } catch (const MetalSolverError& error) {
    EXPECT_EQ(error.kind(), MetalSolverError::Kind::commandEncoding);
  }
  EXPECT_TRUE(fixture.coordinator->isStopped());
}

// A device too small for the table is skipped, once; with no device left the run ends.
TEST(MiningRig, ADeviceTooSmallForTheTableIsSkipped) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both too small" : "device 1 too small");
    RigFixture fixture([both](MiningRigSettings& rig) {
      rig.createSolver =
          [both, openCL = MetalAutolykosSolver::systemDefaultDevice()](const RigDevice& device) {
            SolverConfiguration solverSettings;
            solverSettings.synchronousBuildChunkElements = 1024;
            solverSettings.searchPipelineDepth = 2;
            if (both || device.index == 1) solverSettings.workingSetBytesForTesting = 65536;
            return MetalAutolykosSolver::create(openCL, solverSettings);
          };
    });
    if (both) {
      ASSERT_TRUE(fixture.waitUntilEnded());
      ASSERT_TRUE(fixture.failure);
      try {
        std::rethrow_exception(fixture.failure);
      } catch (const EnvironmentError& error) {
        EXPECT_NE(std::string(error.what()).find("no selected device can mine: device "),
                  std::string::npos)
            << error.what();
      }
      continue;
    }
    ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
      return device(s, 0).shares.accepted >= 2 && device(s, 1).state == DeviceState::skipped;
    })) << fixture.operatorLines.str();
    fixture.finish();
    EXPECT_FALSE(fixture.failure);
    EXPECT_EQ(fixture.count("device_skipped", "1"), 1u);
    EXPECT_EQ(fixture.count("device_skipped", "0"), 0u);
    const std::string log = fixture.operatorLines.str();
    EXPECT_NE(log.find("device 1 (test device 1) is skipped, too small for the table: Autolykos "
                       "dataset needs "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("recommended working set is 65536 bytes"), std::string::npos) << log;
  }
}

// Both devices build their tables at once, in the foreground, and report through the one
// progress printer `mine` hands to the rig: its lines stay whole (and, under ThreadSanitizer,
// its state is never written by two threads at once).
TEST(MiningRig, TwoDevicesBuildingAtOnceShareOneProgressPrinter) {
  std::ostringstream out;
  std::ostringstream err;
  BuildProgressPrinter printer(out, err, TerminalInfo{}, /*statusLine=*/true);
  RigFixture fixture(
      [&printer](MiningRigSettings& rig) { rig.loop.buildProgress = printer.handler(); });
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return s.devices.size() == 2 && s.devices[0].nonces > 0 && s.devices[1].nonces > 0;
  }));
  fixture.finish();
  std::istringstream lines(err.str());
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line.starts_with("dataset 614400: ")) << line;
  }
  EXPECT_GE(count, 1u) << err.str();
}

TEST(MiningRig, TheWatchdogRestartsAHungDeviceAndGivesUpAfterTheLimit) {
  std::atomic<int> hangs = 0;
  RigFixture fixture([&hangs](MiningRigSettings& rig) {
    rig.watchdogSeconds = 0.5;
    // Device 1 hangs in every loop after its first batch, until the rig abandons the loop.
    rig.loopTestHooks.afterBatchForTesting = [&hangs](std::int64_t device,
                                                      const std::function<bool()>& abandoned) {
      if (device != 1 || abandoned()) return;  // an abandoned loop winds down
      ++hangs;
      while (!abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  });
  ASSERT_TRUE(fixture.waitUntilEnded());
  ASSERT_TRUE(fixture.failure);
  try {
    std::rethrow_exception(fixture.failure);
  } catch (const ExitStatusError& error) {
    EXPECT_EQ(error.status(), kWatchdogExitStatus);
    EXPECT_NE(std::string(error.what()).find("device 1 (test device 1) hung again"),
              std::string::npos);
  }
  // Three restarts, then the fourth hang ends the run; device 0 never hung.
  EXPECT_EQ(fixture.count("device_hung", "1"), 4u);
  EXPECT_EQ(fixture.count("device_hung", "0"), 0u);
  EXPECT_EQ(device(fixture.stats->snapshot(), 1).restarts, 3);
  EXPECT_EQ(hangs, 4);
}

// The last batch of a loop the watchdog replaces lands as the restart happens; the fresh loop
// then builds its dataset for longer than the watchdog allows a search. A beat of the replaced
// loop must not mark the fresh one searching, or it would be restarted again mid-build.
TEST(MiningRig, AReplacedLoopsLastBatchNeverMarksTheFreshLoopSearching) {
  constexpr double kWatchdog = 0.5;
  std::atomic<bool> held = false;
  std::atomic<std::int64_t> releasedAt = 0;  // steady-clock ticks; 0 until the hold ends
  RigFixture fixture([&](MiningRigSettings& rig) {
    rig.watchdogSeconds = kWatchdog;
    // Device 1's first loop holds its first batch until the watchdog replaces the loop.
    rig.loopTestHooks.afterBatchForTesting = [&](std::int64_t device,
                                                 const std::function<bool()>& abandoned) {
      if (device != 1 || held.exchange(true)) return;
      while (!abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      releasedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    // Once released, every build step waits until three watchdog limits have passed: the
    // fresh loop's build outlasts the watchdog several times over.
    rig.loop.buildProgress = [&](const DatasetBuildProgress&) {
      const auto released = releasedAt.load();
      if (released == 0) return;
      const auto until =
          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(released)) +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(3 * kWatchdog));
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
  });
  ASSERT_TRUE(fixture.waitFor(
      [](const MinerSnapshot& s) { return s.devices.size() == 2 && device(s, 1).restarts == 1; }));
  const std::uint64_t before = device(fixture.stats->snapshot(), 1).nonces;
  // The fresh loop mines after its slow build; the watchdog left it alone meanwhile.
  ASSERT_TRUE(fixture.waitFor(
      [before](const MinerSnapshot& s) { return device(s, 1).nonces > before + 65536; }));
  fixture.finish();
  EXPECT_EQ(fixture.count("device_hung", "1"), 1u);
  EXPECT_EQ(device(fixture.stats->snapshot(), 1).restarts, 1);
  EXPECT_EQ(fixture.count("device_hung", "0"), 0u);
}

TEST(MiningRig, ATemperatureLimitPausesTheHotDeviceUntilItCools) {
  std::atomic<double> temperature = 95;
  RigFixture fixture([&temperature](MiningRigSettings& rig) {
    rig.temperatureLimit = 90;
    rig.readSensors = [&temperature](const RigDevice& device) {
      GpuSensors sensors;
      sensors.temperatureCelsius = device.index == 1 ? temperature.load() : 60.0;
      sensors.fanPercent = 40;
      return sensors;
    };
  });
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return device(s, 1).state == DeviceState::paused && device(s, 0).shares.accepted >= 2;
  }));
  const std::uint64_t pausedNonces = device(fixture.stats->snapshot(), 1).nonces;
  EXPECT_EQ(fixture.count("device_paused", "1"), 1u);
  EXPECT_EQ(device(fixture.stats->snapshot(), 1).temperatureCelsius, 95.0);
  EXPECT_EQ(device(fixture.stats->snapshot(), 0).fanPercent, 40.0);
  temperature = 86;  // within the 5 degrees: still paused
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return device(s, 1).temperatureCelsius == 86.0 && device(s, 0).shares.accepted >= 4;
  }));
  EXPECT_EQ(device(fixture.stats->snapshot(), 1).state, DeviceState::paused);
  EXPECT_EQ(device(fixture.stats->snapshot(), 1).nonces, pausedNonces);
  temperature = 85;
  ASSERT_TRUE(fixture.waitFor(
      [pausedNonces](const MinerSnapshot& s) { return device(s, 1).nonces > pausedNonces; }));
  EXPECT_EQ(fixture.count("device_resumed", "1"), 1u);
  EXPECT_EQ(fixture.count("device_paused", "0"), 0u);
}

// A card's own limit (from the config file's section for it) wins over the rig's: at the same
// temperature the card with the lower limit pauses and the other mines on.
TEST(MiningRig, EachDeviceIsHeldToItsOwnTemperatureLimit) {
  RigFixture fixture(
      [](MiningRigSettings& rig) {
        rig.temperatureLimit = 90;
        rig.readSensors = [](const RigDevice&) {
          GpuSensors sensors;
          sensors.temperatureCelsius = 75.0;
          return sensors;
        };
      },
      /*poolCount=*/1, /*replyGraceSeconds=*/30,
      [](RigDevice& device) {
        if (device.index == 1) device.temperatureLimit = 70;
      });
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return device(s, 1).state == DeviceState::paused && device(s, 0).shares.accepted >= 2;
  }));
  EXPECT_EQ(fixture.count("device_paused", "1"), 1u);
  EXPECT_EQ(fixture.count("device_paused", "0"), 0u);
  EXPECT_NE(device(fixture.stats->snapshot(), 0).state, DeviceState::paused);
  fixture.finish();
  EXPECT_NE(
      fixture.operatorLines.str().find("device 1 (test device 1) is at 75.0 C (limit 70.0 C)"),
      std::string::npos)
      << fixture.operatorLines.str();
}

}  // namespace
}  // namespace vantorick
