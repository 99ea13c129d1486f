// The operator's commands on a running rig of two devices (two solvers on the PoCL device)
// against test pools on loopback: a device held and let go, the operator's hold beside the
// temperature limit's, a move to another pool of the list, and the clean stop.
#include "cli/mining/mine_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "cli/mining/rig_fixture.hpp"

namespace vantorick {
namespace {

using testing::device;
using testing::RigFixture;

constexpr const char* kPeer = "127.0.0.1:40404";

nlohmann::json bodyOf(const ControlOutcome& outcome) {
  return nlohmann::json::parse(outcome.body);
}

// The fields of the control_command events, in order.
std::vector<nlohmann::json> commands(const RigFixture& fixture) {
  std::vector<nlohmann::json> found;
  for (const auto& record : fixture.log.recordsOfType("control_command")) {
    found.push_back(record["fields"]);
  }
  return found;
}

// Until device 0 has `more` accepted shares than now: the rig has gone on meanwhile.
bool deviceZeroGoesOn(RigFixture& fixture, std::int64_t more) {
  const std::int64_t from = device(fixture.stats->snapshot(), 0).shares.accepted;
  return fixture.waitFor(
      [&](const MinerSnapshot& s) { return device(s, 0).shares.accepted >= from + more; });
}

// Nothing is there to steer before `mine` has set it up.
TEST(MineControl, CommandsBeforeTheRigIsSetUpAreRefused) {
  MineControl control(nullptr);
  for (const auto& outcome : {control.pause(std::nullopt, kPeer), control.resume(1, kPeer),
                              control.switchPool(2, false, kPeer), control.stop(kPeer)}) {
    EXPECT_EQ(outcome.status, 503) << outcome.body;
    EXPECT_TRUE(bodyOf(outcome).contains("error")) << outcome.body;
  }
}

TEST(MineControl, APausedDeviceStopsWhileTheOtherMinesAndResumes) {
  RigFixture fixture([](MiningRigSettings&) {});
  // Refused commands change nothing and write no event.
  const struct {
    const char* what;
    ControlOutcome outcome;
    int status;
    const char* reason;
  } refusals[] = {
      {"unknown device", fixture.control->pause(7, kPeer), 404, "no device 7"},
      {"negative device", fixture.control->resume(-1, kPeer), 404, "no device -1"},
      {"single pool", fixture.control->switchPool(1, false, kPeer), 409, "single pool"},
  };
  for (const auto& row : refusals) {
    EXPECT_EQ(row.outcome.status, row.status) << row.what;
    EXPECT_NE(bodyOf(row.outcome).value("error", "").find(row.reason), std::string::npos)
        << row.what << ": " << row.outcome.body;
  }
  EXPECT_TRUE(commands(fixture).empty());

  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return device(s, 0).shares.accepted >= 1 && device(s, 1).shares.accepted >= 1;
  }));
  const ControlOutcome paused = fixture.control->pause(1, kPeer);
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(bodyOf(paused)["changed"], nlohmann::json::array({1}));
  ASSERT_TRUE(fixture.waitFor(
      [](const MinerSnapshot& s) { return device(s, 1).state == DeviceState::paused; }));
  MinerSnapshot s = fixture.stats->snapshot();
  EXPECT_EQ(device(s, 1).pauseReason, "operator");
  EXPECT_EQ(device(s, 1).hashrate, 0);
  const std::uint64_t pausedNonces = device(s, 1).nonces;
  const std::int64_t pausedFound = device(s, 1).shares.found;
  // Device 0 goes on; device 1 searches nothing and finds no share meanwhile.
  ASSERT_TRUE(deviceZeroGoesOn(fixture, 3));
  s = fixture.stats->snapshot();
  EXPECT_EQ(device(s, 1).state, DeviceState::paused);
  EXPECT_EQ(device(s, 1).nonces, pausedNonces);
  EXPECT_EQ(device(s, 1).shares.found, pausedFound);
  EXPECT_EQ(device(s, 0).state, DeviceState::mining);
  EXPECT_EQ(nlohmann::json(device(s, 1))["pauseReason"], "operator");

  const ControlOutcome resumed = fixture.control->resume(1, kPeer);
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(bodyOf(resumed)["still_paused"], nlohmann::json::array());
  ASSERT_TRUE(fixture.waitFor(
      [pausedFound](const MinerSnapshot& s) { return device(s, 1).shares.found > pausedFound; }));
  EXPECT_EQ(device(fixture.stats->snapshot(), 1).pauseReason, std::nullopt);
  fixture.finish();

  const auto asked = commands(fixture);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], nlohmann::json({{"command", "pause"}, {"device", "1"}, {"peer", kPeer}}));
  EXPECT_EQ(asked[1], nlohmann::json({{"command", "resume"}, {"device", "1"}, {"peer", kPeer}}));
  const auto pausedEvents = fixture.log.recordsOfType("device_paused");
  ASSERT_EQ(pausedEvents.size(), 1u);
  EXPECT_EQ(pausedEvents[0]["fields"], nlohmann::json({{"device", "1"}, {"reason", "operator"}}));
  const auto resumedEvents = fixture.log.recordsOfType("device_resumed");
  ASSERT_EQ(resumedEvents.size(), 1u);
  EXPECT_EQ(resumedEvents[0]["fields"],
            nlohmann::json({{"device", "1"}, {"reason", "operator"}, {"mining", "true"}}));
  const std::string lines = fixture.operatorLines.str();
  EXPECT_NE(lines.find("control: device 1 paused (asked by 127.0.0.1:40404)\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("control: device 1 resumed (asked by 127.0.0.1:40404)\n"), std::string::npos)
      << lines;
}

// The temperature limit's hold and the operator's are lifted each on its own: a device held by
// the operator stays held when it cools, and the operator's resume leaves a hot device waiting.
// Device 1's limit is 90 C.
TEST(MineControl, TheOperatorsHoldAndTheTemperatureLimitsStandApart) {
  std::atomic<double> temperature = 60;
  RigFixture fixture([&temperature](MiningRigSettings& rig) {
    rig.temperatureLimit = 90;
    rig.readSensors = [&temperature](const RigDevice& device) {
      GpuSensors sensors;
      sensors.temperatureCelsius = device.index == 1 ? temperature.load() : 60.0;
      return sensors;
    };
  });
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) {
    return device(s, 0).shares.accepted >= 1 && device(s, 1).shares.accepted >= 1;
  }));
  enum class Step { hot, cool, pause, resume };
  const struct {
    const char* what;
    Step step;
    // The event the step writes for device 1: its type, reason and (resumed) whether it mines.
    const char* event;
    const char* reason;
    const char* mining;
    std::optional<std::string> held;  // device 1 stays paused, for this reason; else it mines
  } steps[] = {
      {"hot", Step::hot, "device_paused", "temperature", nullptr, "temperature"},
      {"paused while hot", Step::pause, "device_paused", "operator", nullptr, "operator"},
      {"cools while paused", Step::cool, "device_resumed", "temperature", "false", "operator"},
      {"hot again", Step::hot, "device_paused", "temperature", nullptr, "operator"},
      {"resumed while hot", Step::resume, "device_resumed", "operator", "false", "temperature"},
      {"cools", Step::cool, "device_resumed", "temperature", "true", std::nullopt},
      {"paused while cool", Step::pause, "device_paused", "operator", nullptr, "operator"},
      {"resumed while cool", Step::resume, "device_resumed", "operator", "true", std::nullopt},
  };
  std::size_t events = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = device(fixture.stats->snapshot(), 1).nonces;
    switch (step.step) {
      case Step::hot:
        temperature = 95;
        break;
      case Step::cool:
        temperature = 80;
        break;
      case Step::pause:
        EXPECT_EQ(fixture.control->pause(1, kPeer).status, 200);
        break;
      case Step::resume: {
        const ControlOutcome outcome = fixture.control->resume(1, kPeer);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(bodyOf(outcome)["still_paused"].size(), step.held ? 1u : 0u) << outcome.body;
        break;
      }
    }
    // The step's own event, the next one about device 1.
    ++events;
    std::vector<nlohmann::json> found;
    ASSERT_TRUE(fixture.waitUntil([&] {
      found.clear();
      for (const auto& record : fixture.log.records()) {
        const std::string type = record["type"];
        if ((type == "device_paused" || type == "device_resumed") &&
            record["fields"]["device"] == "1") {
          found.push_back(record);
        }
      }
      return found.size() >= events;
    }));
    ASSERT_EQ(found.size(), events);
    EXPECT_EQ(found.back()["type"], step.event);
    EXPECT_EQ(found.back()["fields"]["reason"], step.reason);
    EXPECT_EQ(found.back()["fields"].value("mining", ""), step.mining ? step.mining : "");
    if (!step.held) {
      ASSERT_TRUE(fixture.waitFor(
          [before](const MinerSnapshot& s) { return device(s, 1).nonces > before + 16384; }));
      EXPECT_EQ(device(fixture.stats->snapshot(), 1).pauseReason, std::nullopt);
      continue;
    }
    ASSERT_TRUE(fixture.waitFor(
        [](const MinerSnapshot& s) { return device(s, 1).state == DeviceState::paused; }));
    const std::uint64_t held = device(fixture.stats->snapshot(), 1).nonces;
    ASSERT_TRUE(deviceZeroGoesOn(fixture, 2));
    const MinerSnapshot s = fixture.stats->snapshot();
    EXPECT_EQ(device(s, 1).state, DeviceState::paused);
    EXPECT_EQ(device(s, 1).pauseReason, step.held);
    EXPECT_EQ(device(s, 1).nonces, held);
  }
  fixture.finish();
  EXPECT_EQ(fixture.count("device_paused", "0"), 0u);
  EXPECT_EQ(commands(fixture).size(), 4u);
  EXPECT_NE(fixture.operatorLines.str().find(
                "control: device 1 resumed; device 1 still at the temperature limit"),
            std::string::npos)
      << fixture.operatorLines.str();
}

// A move to the second pool of the list sends the shares there; the stop then ends the run as
// SIGINT does.
TEST(MineControl, AMoveToTheSecondPoolSendsItTheSharesAndAStopEndsTheRun) {
  // A pool list drops the answers that come after its disconnect: the shares still in flight at
  // the stop stay unanswered, and a long grace would only be waited out.
  RigFixture fixture([](MiningRigSettings&) {}, /*poolCount=*/2, /*replyGraceSeconds=*/1);
  const struct {
    std::size_t position;
    const char* reason;
  } outOfRange[] = {{0, "no pool 0"}, {3, "no pool 3"}};
  for (const auto& row : outOfRange) {
    const ControlOutcome outcome = fixture.control->switchPool(row.position, false, kPeer);
    EXPECT_EQ(outcome.status, 404);
    EXPECT_NE(bodyOf(outcome).value("error", "").find(row.reason), std::string::npos)
        << outcome.body;
  }
  ASSERT_TRUE(fixture.waitFor([](const MinerSnapshot& s) { return s.shares.accepted >= 2; }));
  EXPECT_EQ(fixture.pools[1]->statistics().connections, 0u);

  const ControlOutcome moved = fixture.control->switchPool(2, /*stay=*/true, kPeer);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(bodyOf(moved)["moved"], true);
  ASSERT_TRUE(fixture.waitUntil([&] { return fixture.pools[1]->statistics().accepted >= 3; }));
  // Left for good (the move stays): once its connection is closed the first pool gets nothing.
  ASSERT_TRUE(fixture.waitUntil([&] { return fixture.pool->statistics().openSessions == 0; }));
  const std::size_t firstPoolAccepted = fixture.pool->statistics().accepted;
  EXPECT_EQ(fixture.stats->snapshot().poolPosition, 2);
  const ControlOutcome again = fixture.control->switchPool(2, /*stay=*/true, kPeer);
  EXPECT_EQ(bodyOf(again)["moved"], false);

  const ControlOutcome stopped = fixture.control->stop(kPeer);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(fixture.waitUntilEnded());
  EXPECT_FALSE(fixture.failure);
  EXPECT_TRUE(fixture.coordinator->isStopped());
  fixture.coordinator->finishSession();

  EXPECT_EQ(fixture.pool->statistics().accepted, firstPoolAccepted);
  EXPECT_EQ(fixture.pools[1]->statistics().rejected, 0u);
  const auto switches = fixture.log.recordsOfType("pool_switched");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0]["fields"]["from"], "1");
  EXPECT_EQ(switches[0]["fields"]["to"], "2");
  EXPECT_EQ(switches[0]["fields"]["reason"], "asked by the operator");
  const auto asked = commands(fixture);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(
      asked[0],
      nlohmann::json({{"command", "pool"}, {"position", "2"}, {"stay", "true"}, {"peer", kPeer}}));
  EXPECT_EQ(asked[2], nlohmann::json({{"command", "stop"}, {"peer", kPeer}}));
  // The stop's event comes before the session's end.
  const auto records = fixture.log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["type"], "session_ended");
  EXPECT_NE(fixture.operatorLines.str().find("control: stopping (asked by 127.0.0.1:40404)"),
            std::string::npos);
}

}  // namespace
}  // namespace vantorick
