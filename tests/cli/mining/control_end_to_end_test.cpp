// The control routes of `vantorick mine` end to end: the real executable on two PoCL devices and
// two test pools, steered over its HTTP API with a token as a farm's tools would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/mining/miner_process.hpp"
#include "test_pool.hpp"

namespace vantorick {
namespace {

using namespace e2e;  // NOLINT: the fixtures of whole runs
using nlohmann::json;
using testpool::PoolOptions;
using testpool::TestPool;

const std::string kToken = "control-t0ken-for-the-test";

json statusOf(std::uint16_t port) {
  return e2e::statusDocument(port, kToken);
}

const json* deviceIn(const json& status, int index) {
  if (!status.is_object() || !status.contains("devices")) return nullptr;
  for (const auto& device : status["devices"]) {
    if (device.value("index", -1) == index) return &device;
  }
  return nullptr;
}

// The status line of an answer: "HTTP/1.1 200 OK" gives 200.
int statusCode(const std::string& response) {
  const auto space = response.find(' ');
  return space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
}

TEST(ControlEndToEnd, PauseResumeMoveToAnotherPoolAndStopThroughTheAPI) {
  PoolOptions options;
  options.tableSize = kTableSize;
  options.target = UInt256::max();  // every candidate a share: shares show at once
  TestPool first(options);
  TestPool second(options);
  const fs::path run =
      fs::temp_directory_path() / ("vantorick-control-" + std::to_string(::getpid()));
  fs::remove_all(run);
  fs::create_directories(run);
  MinerProcess miner(run,
                     "stratum+tcp://127.0.0.1:" + std::to_string(first.port()) +
                         ",stratum+tcp://127.0.0.1:" + std::to_string(second.port()),
                     {"--devices", "0,1", "--stats-interval", "1"},
                     {"POCL_DEVICES=pthread pthread", "VANTORICK_API_TOKEN=" + kToken});
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(eventually([&] { return miner.apiPort() != 0; })) << miner.err();
  const std::uint16_t port = miner.apiPort();
  ASSERT_TRUE(eventually([&] {
    const json status = statusOf(port);
    const json* zero = deviceIn(status, 0);
    const json* one = deviceIn(status, 1);
    return zero && one && (*zero)["shares"].value("accepted", 0) > 0 &&
           (*one)["shares"].value("accepted", 0) > 0;
  })) << miner.err();

  // Without the token, or with a wrong one, nothing is done.
  EXPECT_EQ(statusCode(httpRequest(port, "POST", "/v1/control/pause", "", R"({"device": 1})")),
            401);
  EXPECT_EQ(statusCode(httpRequest(port, "POST", "/v1/control/pause", "wrong", "{}")), 401);

  // Pause device 1: it stops between batches while device 0 mines on.
  EXPECT_EQ(statusCode(httpRequest(port, "POST", "/v1/control/pause", kToken, R"({"device": 1})")),
            200);
  json paused;
  ASSERT_TRUE(eventually([&] {
    paused = statusOf(port);
    const json* one = deviceIn(paused, 1);
    return one && (*one).value("state", "") == "paused";
  }));
  EXPECT_EQ((*deviceIn(paused, 1)).value("pauseReason", ""), "operator");
  const auto heldNonces = (*deviceIn(paused, 1)).value("nonces", 0ULL);
  const auto heldFound = (*deviceIn(paused, 1))["shares"].value("found", 0);
  const auto zeroAccepted = (*deviceIn(paused, 0))["shares"].value("accepted", 0);
  json later;
  ASSERT_TRUE(eventually([&] {
    later = statusOf(port);
    const json* zero = deviceIn(later, 0);
    return zero && (*zero)["shares"].value("accepted", 0) >= zeroAccepted + 3;
  }));
  EXPECT_EQ((*deviceIn(later, 1)).value("nonces", 0ULL), heldNonces);
  EXPECT_EQ((*deviceIn(later, 1))["shares"].value("found", 0), heldFound);
  EXPECT_EQ((*deviceIn(later, 1)).value("state", ""), "paused");

  // Resume: device 1 mines again.
  EXPECT_EQ(statusCode(httpRequest(port, "POST", "/v1/control/resume", kToken, R"({"device": 1})")),
            200);
  ASSERT_TRUE(eventually([&] {
    const json status = statusOf(port);
    const json* one = deviceIn(status, 1);
    return one && (*one)["shares"].value("found", 0) > heldFound;
  }));

  // Move to pool 2: the second test pool gets shares.
  EXPECT_EQ(second.statistics().accepted, 0u);
  EXPECT_EQ(statusCode(httpRequest(port, "POST", "/v1/control/pool", kToken,
                                   R"({"position": 2, "stay": true})")),
            200);
  ASSERT_TRUE(eventually([&] { return second.statistics().accepted > 0; })) << miner.err();

  // Stop: the same clean stop as SIGINT.
  EXPECT_EQ(statusCode(httpRequest(port, "POST", "/v1/control/stop", kToken, "")), 200);
  EXPECT_EQ(miner.wait(), 0) << miner.err();
  const auto records = miner.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("type", ""), "session_ended");
  EXPECT_EQ(miner.count("control_command"), 4u);
  EXPECT_NE(miner.out().find("Stopped"), std::string::npos);
  // The token is never printed.
  EXPECT_EQ(miner.err().find(kToken), std::string::npos);
  EXPECT_EQ(miner.out().find(kToken), std::string::npos);
  fs::remove_all(run);
}

}  // namespace
}  // namespace vantorick
