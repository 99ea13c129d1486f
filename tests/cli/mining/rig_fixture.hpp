#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/mining/coordinator_test_support.hpp"
#include "cli/mining/loop_rig.hpp"
#include "cli/mining/mine_control.hpp"
#include "cli/mining/mining_rig.hpp"
#include "cli/mining/pool_client.hpp"
#include "cli/operator_output.hpp"
#include "test_pool.hpp"

namespace vantorick::testing {

// The test pool (or `poolCount` of them, as the user's pool list), a coordinator with the real
// pool client, and a rig of two devices (two solvers on the same OpenCL device) that runs on its
// own thread; `control` steers it as the HTTP API's control routes do. `replyGraceSeconds`:
// how long the end of the session waits for the answers to shares already sent.
class RigFixture {
 public:
  explicit RigFixture(std::function<void(MiningRigSettings&)> adjust, std::size_t poolCount = 1,
                      double replyGraceSeconds = 30,
                      std::function<void(RigDevice&)> adjustDevice = {}) {
    for (std::size_t i = 0; i < poolCount; ++i) {
      testpool::PoolOptions poolOptions;
      poolOptions.tableSize = kTableSize;
      poolOptions.target = powerOfTwo(246);  // about one share per 1024 nonces
      pools.push_back(std::make_unique<testpool::TestPool>(poolOptions));
    }
    pool = pools.front().get();
    stats = std::make_shared<StatisticsStore>(MinerMode::mining, "peak", std::nullopt, std::nullopt,
                                              std::nullopt);
    writer = std::make_shared<JSONLEventWriter>(log.path(), diagnostics);
    MiningCoordinatorSettings settings;
    settings.uptime = systemUptime;
    settings.replyGraceSeconds = replyGraceSeconds;
    coordinator = MiningCoordinator::create(stats, writer, settings);
    const std::string user = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA.rig";
    if (poolCount == 1) {
      coordinator->setClients(
          makePoolClient(url(*pool), user, "x", coordinator, MiningRecipient::user), nullptr);
    } else {
      std::vector<std::string> urls;
      for (const auto& each : pools) urls.push_back(url(*each));
      userPools = makeUserPools(urls, user, "x", coordinator, PoolFailoverSettings{});
      coordinator->setClients(userPools, nullptr);
    }

    MiningRigSettings rig;
    rig.loop.configuration.batchNonces = 16384;
    rig.loop.configuration.prebuildBatchNonces = 16384;
    rig.loop.configuration.searchPipelineDepth = 2;
    rig.loop.configuration.searchThreadgroupSize = 64;
    rig.loop.tableSize = kTableSize;
    rig.loop.prebuild = PrebuildMode::off;
    rig.loop.output = output;
    // Every walk starts at the beginning of its device's range: overlapping ranges would send
    // the same nonces at once.
    rig.loopTestHooks.startOffset = [](std::uint64_t) { return std::uint64_t{0}; };
    rig.createSolver = [openCL = MetalAutolykosSolver::systemDefaultDevice()](const RigDevice&) {
      SolverConfiguration solverSettings;
      solverSettings.synchronousBuildChunkElements = 1024;
      solverSettings.searchPipelineDepth = 2;
      return MetalAutolykosSolver::create(openCL, solverSettings);
    };
    rig.monitorSeconds = 0.02;
    rig.backoffSeconds = [](int) { return 0.05; };
    rig.output = output;
    adjust(rig);
    std::vector<RigDevice> devices;
    for (std::int64_t index : {0, 1}) {
      RigDevice device;
      device.index = index;
      device.name = "test device " + std::to_string(index);
      device.configuration = rig.loop.configuration;
      if (adjustDevice) adjustDevice(device);
      devices.push_back(device);
    }
    rig_ = std::make_unique<MiningRig>(std::move(devices), coordinator, stats, rig);
    control = std::make_shared<MineControl>(output);
    control->attachPools(coordinator, userPools);
    control->attachRig(rig_.get());
    coordinator->startSchedule();
    thread_ = std::thread([this] {
      try {
        rig_->run();
      } catch (...) {
        failure = std::current_exception();
      }
      ended = true;
    });
  }
  ~RigFixture() {
    finish();
    control->attachRig(nullptr);
  }

  void finish() {
    if (!thread_.joinable()) return;
    coordinator->stop();
    thread_.join();
    coordinator->finishSession();
  }

  // Until the condition on the statistics holds or the run ends; the guard only stops a hang.
  bool waitFor(const std::function<bool(const MinerSnapshot&)>& condition) {
    return waitUntil([&] { return condition(stats->snapshot()); });
  }
  // Until the condition holds or the run ends.
  bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
    while (!condition()) {
      if (ended || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool waitUntilEnded() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
    while (!ended) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
    return true;
  }
  std::size_t count(const std::string& type, const std::string& device) const {
    std::size_t n = 0;
    for (const auto& record : log.recordsOfType(type)) {
      n += record["fields"].value("device", "") == device ? 1 : 0;
    }
    return n;
  }

  EventLogFile log;
  std::ostringstream diagnostics;
  // The operator's lines of the loops, the rig and the control; read once the run has ended.
  std::ostringstream statusOut;
  std::ostringstream operatorLines;
  std::shared_ptr<OperatorOutput> output =
      std::make_shared<OperatorOutput>(statusOut, operatorLines);
  std::vector<std::unique_ptr<testpool::TestPool>> pools;
  testpool::TestPool* pool = nullptr;  // the first
  std::shared_ptr<StatisticsStore> stats;
  std::shared_ptr<JSONLEventWriter> writer;
  std::shared_ptr<MiningCoordinator> coordinator;
  std::shared_ptr<PoolFailover> userPools;  // with more than one pool
  std::shared_ptr<MineControl> control;
  std::exception_ptr failure;
  std::atomic<bool> ended = false;

 private:
  static std::string url(const testpool::TestPool& pool) {
    return "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
  }

  std::unique_ptr<MiningRig> rig_;
  std::thread thread_;
};

inline const DeviceFigures& device(const MinerSnapshot& s, std::int64_t index) {
  for (const auto& figures : s.devices) {
    if (figures.index == index) return figures;
  }
  throw std::runtime_error("no device " + std::to_string(index));
}

}  // namespace vantorick::testing
