// A mining loop on the real GPU path (PoCL, small tables), its coordinator with the real pool
// client, and the test pool on loopback.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/mining/coordinator_test_support.hpp"
#include "cli/mining/mining_loop.hpp"
#include "cli/mining/pool_client.hpp"
#include "cli/operator_output.hpp"
#include "test_pool.hpp"

namespace vantorick::testing {

using testpool::PoolOptions;
using testpool::TestPool;

// The default for both sides of the rig: the constructor hands LoopOptions::tableSize to the pool
// and to the loop. The two must agree, because the elements an Autolykos hash picks depend on the
// table size.
inline constexpr std::int64_t kTableSize = 4096;
inline constexpr double kGuardSeconds = 240;  // a hang guard only

// The bit is counted from the least significant end while the array is big-endian, hence the 31 -
// bit / 8. Bit 246 gives byte 31 - 30 = 1 and the value 1 << 6 = 0x40. The bit must lie in
// 0...255, otherwise the index leaves the array.
inline UInt256 powerOfTwo(int bit) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  return UInt256::fromBigEndian(bytes);
}

struct LoopOptions {
  int extraNonce1Size = 4;
  UInt256 target = powerOfTwo(246);  // about one share per 1024 nonces
  PrebuildMode prebuild = PrebuildMode::automatic;
  std::set<testpool::Misbehaviour> misbehaviours;
  // Runs as each dataset build command is encoded, with the command's label.
  std::function<void(MiningCoordinator&, TestPool&, const std::string&)> onBuildCommand;
  // Where the nonce walk starts. A fixed start instead of a random one lets a test foresee which
  // nonces are searched.
  std::uint64_t firstOffset = 0;
  CandidateCheck::Reference referenceHit;  // the CPU's own when empty
  decltype(MiningLoopTestHooks::batchDoneForTesting) batchDone;
  // Used for mining and prebuild batches alike. With the default target a batch yields about 65536
  // / 1024 = 64 shares.
  std::int64_t batchNonces = 65536;
  double difficulty = 1;
  bool multiplyDifficulty = true;
  std::optional<double> resendIntervalSeconds;
  bool cleanJobs = true;
  double exhaustedRefreshSeconds = 10;
  std::int64_t tableSize = kTableSize;
  // The default table of 4096 elements is built in four chunks of this size. The prefetch chunk is
  // fixed in the constructor and does not follow this option.
  std::int64_t buildChunkElements = 1024;
  DatasetBuildProgressHandler buildProgress;  // the loop's foreground builds
  PerformanceProfile profile = PerformanceProfile::peak;
  std::function<ThermalState()> thermalState;
  std::function<void(std::chrono::milliseconds)> thermalPause;
  std::optional<std::uint64_t> workingSetBytes;  // the device's when absent
};

// A loop on its own thread, a coordinator with the real pool client, and the test pool.
class LoopRig {
 public:
  // When this returns, the loop is already mining on its own thread. The pool comes first because
  // the client's URL needs its port, and the thread comes last because it uses everything built
  // before it.
  explicit LoopRig(LoopOptions options) : options_(std::move(options)) {
    PoolOptions poolOptions;
    poolOptions.tableSize = options_.tableSize;
    poolOptions.target = options_.target;
    poolOptions.extraNonce1Size = options_.extraNonce1Size;
    poolOptions.misbehaviours = options_.misbehaviours;
    poolOptions.difficulty = options_.difficulty;
    poolOptions.multiplyDifficulty = options_.multiplyDifficulty;
    poolOptions.resendIntervalSeconds = options_.resendIntervalSeconds;
    poolOptions.cleanJobs = options_.cleanJobs;
    pool = std::make_unique<TestPool>(poolOptions);
    stats = std::make_shared<StatisticsStore>(MinerMode::mining, "peak", std::nullopt, std::nullopt,
                                              std::nullopt);
    writer = std::make_shared<JSONLEventWriter>(log.path(), diagnostics);
    MiningCoordinatorSettings settings;
    settings.uptime = systemUptime;
    settings.replyGraceSeconds = 30;
    settings.exhaustedRefreshSeconds = options_.exhaustedRefreshSeconds;
    // May run on another thread than the test's, so a test must hold warningsMutex when it reads
    // warnings while the rig runs. The loop itself writes to the separate `output` below.
    settings.output = std::make_shared<OperatorOutput>([this](const std::string& line) {
      std::lock_guard lock(warningsMutex);
      warnings.push_back(line);
    });
    // The client needs the coordinator as its recipient and the coordinator needs the client, so
    // the coordinator is created first and given its client afterwards.
    coordinator = MiningCoordinator::create(stats, writer, settings);
    const auto client = makePoolClient("stratum+tcp://127.0.0.1:" + std::to_string(pool->port()),
                                       "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA.test",
                                       "x", coordinator, MiningRecipient::user);
    coordinator->setClients(client, nullptr);

    SolverConfiguration solverSettings;
    solverSettings.synchronousBuildChunkElements = options_.buildChunkElements;
    solverSettings.prefetchBuildChunkElements = 1024;
    solverSettings.searchPipelineDepth = 2;
    solverSettings.workingSetBytesForTesting = options_.workingSetBytes;
    // Installed only when a test set the callback, since calling an empty std::function throws.
    // The observer dereferences coordinator and pool, which both exist by now.
    if (options_.onBuildCommand) {
      solverSettings.buildCommandObserver = [this](const std::string& label) {
        options_.onBuildCommand(*coordinator, *pool, label);
      };
    }
    solver =
        MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(), solverSettings);
    // As `mine` runs it: a rig of one device.
    stats->configureDevices({{0, "test device", std::nullopt}});
    MiningLoopSettings loopSettings;
    loopSettings.configuration.batchNonces = options_.batchNonces;
    loopSettings.configuration.prebuildBatchNonces = options_.batchNonces;
    loopSettings.configuration.searchPipelineDepth = 2;
    loopSettings.configuration.searchThreadgroupSize = 64;
    loopSettings.prebuild = options_.prebuild;
    loopSettings.tableSize = options_.tableSize;
    loopSettings.buildProgress = options_.buildProgress;
    loopSettings.output = output;
    // Index and name repeat the single device given to configureDevices above.
    loopSettings.device = 0;
    loopSettings.deviceName = "test device";
    loopSettings.profile = options_.profile;
    loopSettings.thermalState = options_.thermalState;
    MiningLoopTestHooks hooks;
    // The offset is capped at the largest one the range allows: with a maximum of 255, a
    // firstOffset of 1000 starts at 255.
    hooks.startOffset = [first = options_.firstOffset](std::uint64_t maximum) {
      return std::min(first, maximum);
    };
    hooks.candidateCheck = CandidateCheck(options_.referenceHit);
    hooks.batchDoneForTesting = options_.batchDone;
    hooks.thermalPause = options_.thermalPause;
    coordinator->startSchedule();
    // Settings and hooks are captured by value because the constructor's locals are gone while the
    // loop still runs.
    thread_ = std::thread([this, loopSettings, hooks] {
      try {
        MiningLoop(solver, coordinator, stats, loopSettings, hooks).run();
      } catch (const std::exception& error) {
        // An exception leaving a std::thread would terminate the whole test program, so its text
        // is kept here. It is written before ended_ is set, so a test may read it once
        // waitUntilEnded() returned true or after finish().
        failure = error.what();
      }
      std::lock_guard lock(endedMutex_);
      ended_ = true;
      endedChanged_.notify_all();
    });
  }
  ~LoopRig() { finish(); }

  // Can be called early by a test and again by the destructor: after the join the thread is no
  // longer joinable and the second call does nothing. The session is finished only after the join,
  // when the loop's thread can no longer report anything.
  void finish() {
    if (!thread_.joinable()) return;
    coordinator->stop();
    thread_.join();
    coordinator->finishSession();
  }

  // Until the loop returns by itself (or with an error), at most the hang guard.
  bool waitUntilEnded() {
    // False means the guard ran out. The thread is not joined here, so finish() is still needed.
    std::unique_lock lock(endedMutex_);
    return endedChanged_.wait_for(lock, std::chrono::duration<double>(kGuardSeconds),
                                  [this] { return ended_; });
  }

  std::size_t count(const std::string& type) const { return log.recordsOfType(type).size(); }
  bool waitForCount(const std::string& type, std::size_t n) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
    // Waits for at least n records; more may follow after it returns true.
    while (count(type) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Shares the pool accepted and the session's extranonce1, from what it received.
  std::vector<std::uint64_t> submittedNonces() const {
    // Holds the nonce of each submit line the pool received, in order and whatever the pool
    // answered.
    std::vector<std::uint64_t> nonces;
    for (const auto& line : pool->statistics().received) {
      if (line.find("mining.submit") == std::string::npos) continue;
      nonces.push_back(
          std::stoull(nlohmann::json::parse(line)["params"][4].get<std::string>(), nullptr, 16));
    }
    return nonces;
  }
  bool waitForShares(const std::function<bool(const ShareStatistics&)>& predicate) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
    // Each pass looks at a fresh snapshot, so a state that lasts less than the 20 ms pause can be
    // missed. Predicates on counts that only grow avoid this.
    while (!predicate(stats->snapshot().shares)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Members are destroyed in reverse order, so the streams and the log, declared before the
  // objects that write to them, must stay above those.
  LoopOptions options_;
  std::mutex warningsMutex;
  std::vector<std::string> warnings;
  EventLogFile log;
  std::ostringstream diagnostics;
  std::ostringstream statusOut;
  std::ostringstream errors;  // written by the loop's thread; read after finish()
  std::shared_ptr<OperatorOutput> output = std::make_shared<OperatorOutput>(statusOut, errors);
  std::unique_ptr<TestPool> pool;
  std::shared_ptr<StatisticsStore> stats;
  std::shared_ptr<JSONLEventWriter> writer;
  std::shared_ptr<MiningCoordinator> coordinator;
  std::shared_ptr<MetalAutolykosSolver> solver;
  std::string failure;

 private:
  std::mutex endedMutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  // Destroying a joinable std::thread terminates the program; the destructor's finish() joins it
  // first.
  std::thread thread_;
};

}  // namespace vantorick::testing
