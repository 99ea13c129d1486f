// `vantorick mine` on two OpenCL devices (two PoCL CPU devices) from one process and one pool
// session: the shares of both, no nonce twice, and the per-device figures adding up to the
// totals in every output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "cli/mining/miner_process.hpp"
#include "test_pool.hpp"

namespace vantorick {
namespace {

using namespace e2e;  // NOLINT: the fixtures of whole runs
using testpool::PoolOptions;
using testpool::TestPool;

const std::vector<std::string> kTwoDevices{"POCL_DEVICES=pthread pthread"};

nlohmann::json statusDocument(std::uint16_t port) {
  const std::string response = httpGet(port, "/v1/status");
  const auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  return nlohmann::json::parse(response.substr(body + 4), nullptr, false);
}

// The samples of a Prometheus family, by their `device` label ("" without one).
std::map<std::string, double> samples(const std::string& metrics, const std::string& family) {
  std::map<std::string, double> found;
  const std::regex line("^" + family + "\\{([^}]*)\\} (\\S+)$");
  const std::regex deviceLabel("device=\"([0-9]+)\"");
  std::istringstream in(metrics);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    std::smatch label;
    const std::string labels = match[1];
    const std::string device =
        std::regex_search(labels, label, deviceLabel) ? std::string(label[1]) : "";
    found[device] = std::stod(match[2]);
  }
  return found;
}

TEST(RigEndToEnd, TwoDevicesMineThroughOnePoolSessionAndTheirFiguresAddUp) {
  const fs::path run = fs::temp_directory_path() / ("vantorick-rig-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(std::random_device{}()));
  fs::create_directories(run);
  PoolOptions options;
  options.tableSize = kTableSize;
  std::array<std::uint8_t, 32> target{};
  target[2] = 0x40;  // 2^238: about one share per 2^18 nonces
  options.target = UInt256::fromBigEndian(target);
  TestPool pool(options);
  MinerProcess miner(run, "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()),
                     {"--devices", "0,1"}, kTwoDevices);
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(eventually([&] { return miner.apiPort() != 0; })) << miner.err();
  // Both devices' shares accepted.
  nlohmann::json status;
  ASSERT_TRUE(eventually([&] {
    status = statusDocument(miner.apiPort());
    if (!status.is_object() || !status.contains("devices")) return false;
    for (const auto& device : status["devices"]) {
      if (device["shares"]["accepted"].get<int>() < 2) return false;
    }
    return status["devices"].size() == 2;
  })) << miner.err();
  EXPECT_NE(miner.err().find("mining on 2 devices: 0 ("), std::string::npos);

  // One snapshot: the devices add up to the totals.
  std::uint64_t nonces = 0;
  std::int64_t found = 0;
  std::int64_t accepted = 0;
  double rate = 0;
  for (const auto& device : status["devices"]) {
    nonces += device["nonces"].get<std::uint64_t>();
    found += device["shares"]["found"].get<std::int64_t>();
    accepted += device["shares"]["accepted"].get<std::int64_t>();
    rate += device["hashrate"].get<double>();
    EXPECT_TRUE(device.contains("pciBusID"));
  }
  EXPECT_EQ(status["devices"][0]["index"], 0);
  EXPECT_EQ(status["devices"][1]["index"], 1);
  EXPECT_EQ(nonces, status["nonces"].get<std::uint64_t>());
  EXPECT_EQ(found, status["shares"]["found"].get<std::int64_t>());
  EXPECT_EQ(accepted, status["shares"]["accepted"].get<std::int64_t>());
  EXPECT_NEAR(rate, status["hashrate"].get<double>(), 1e-6 * (1 + rate));

  // The same in Prometheus: labelled families per device, the unlabelled ones the totals.
  const std::string metrics = httpGet(miner.apiPort(), "/metrics");
  const auto info = samples(metrics, "vantorick_device_info");
  EXPECT_EQ(info.size(), 2u) << metrics;
  const auto deviceAccepted = samples(metrics, "vantorick_device_shares_accepted_total");
  const auto totalAccepted = samples(metrics, "vantorick_shares_accepted_total");
  ASSERT_EQ(deviceAccepted.size(), 2u);
  ASSERT_EQ(totalAccepted.count(""), 1u);
  EXPECT_EQ(deviceAccepted.at("0") + deviceAccepted.at("1"), totalAccepted.at(""));

  // The status output has the devices' line after the totals.
  EXPECT_TRUE(eventually([&] {
    return std::regex_search(miner.out(), std::regex("\n#0 [^\n]* \\| #1 "));
  })) << miner.out();

  EXPECT_EQ(miner.stop(SIGINT), 0) << miner.err();
  // One pool session, and no nonce sent twice (the test pool rejects a duplicate).
  EXPECT_EQ(pool.statistics().connections, 1u);
  EXPECT_EQ(pool.statistics().rejected, 0u);
  // The event log: every share record names its device, and they add up to the session's end.
  std::map<std::string, std::int64_t> acceptedByDevice;
  std::int64_t sessionAccepted = -1;
  for (const auto& record : miner.records()) {
    if (record["type"] == "share_accepted") {
      ASSERT_TRUE(record["fields"].contains("device")) << record.dump();
      acceptedByDevice[record["fields"]["device"].get<std::string>()] += 1;
    }
    if (record["type"] == "session_ended") {
      sessionAccepted = std::stoll(record["fields"]["shares_accepted"].get<std::string>());
    }
  }
  EXPECT_GE(acceptedByDevice["0"], 2);
  EXPECT_GE(acceptedByDevice["1"], 2);
  EXPECT_EQ(acceptedByDevice["0"] + acceptedByDevice["1"], sessionAccepted);
  EXPECT_EQ(static_cast<std::size_t>(sessionAccepted), pool.statistics().accepted);
  fs::remove_all(run);
}

// A rig described by a config file: the second card disabled in its section, the first with its
// own batch size over the autotune cache; the run mines on the first alone.
TEST(RigEndToEnd, AConfigFileDisablesOneCardAndTunesTheOther) {
  const fs::path run =
      fs::temp_directory_path() / ("vantorick-rig-config-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::random_device{}()));
  fs::create_directories(run);
  std::ofstream(run / "rig.json") << R"({
    "worker": "from-config",
    "devices": {"0": {"batch-nonces": 8192}, "1": {"enabled": false, "temp-limit": 70}}
  })";
  PoolOptions options;
  options.tableSize = kTableSize;
  std::array<std::uint8_t, 32> target{};
  target[2] = 0x40;
  options.target = UInt256::fromBigEndian(target);
  TestPool pool(options);
  MinerProcess miner(run, "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()),
                     {"--devices", "0,1", "--config", (run / "rig.json").string()}, kTwoDevices);
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(eventually([&] { return miner.count("session_started") == 1; })) << miner.err();
  nlohmann::json status;
  ASSERT_TRUE(eventually([&] {
    status = statusDocument(miner.apiPort());
    return status.is_object() && status.contains("devices") &&
           status["shares"]["accepted"].get<int>() >= 1;
  })) << miner.err();
  ASSERT_EQ(status["devices"].size(), 1u) << status.dump();
  EXPECT_EQ(status["devices"][0]["index"], 0);
  EXPECT_EQ(miner.err().find("mining on 2 devices"), std::string::npos) << miner.err();
  EXPECT_NE(miner.err().find("worker from-config"), std::string::npos) << miner.err();
  EXPECT_EQ(miner.stop(SIGINT), 0) << miner.err();
  for (const auto& record : miner.records()) {
    if (record["type"] == "session_started") {
      EXPECT_EQ(record["fields"]["batch_nonces"], "8192") << record.dump();
    }
  }
  fs::remove_all(run);
}

}  // namespace
}  // namespace vantorick
