// The mining loop on the real GPU path (PoCL, small tables) against the test pool on loopback.
#include "cli/mining/mining_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "cli/mining/loop_rig.hpp"

namespace vantorick {
namespace {

using testing::EventLogFile;
using testing::kGuardSeconds;
using testing::kTableSize;
using testing::LoopOptions;
using testing::LoopRig;
using testing::powerOfTwo;
using testpool::TestPool;

// Each reading of the solver's state adds what the non-GPU busy time gained since the last
// reading, and keeps the background build's fields while no build is running.
TEST(MiningLoopStatistics, SolverStateReadingsAccumulateTheNonGPUBusyTime) {
  const auto stats = std::make_shared<StatisticsStore>(MinerMode::mining, "peak", std::nullopt,
                                                       std::nullopt, std::nullopt);
  DatasetWorkMetrics metrics;
  metrics.searchCommandWallBusySeconds = 10;
  metrics.searchCommandGPUBusySeconds = 3;
  DatasetPrefetchStatus status;
  status.height = 614401;
  status.completedElements = 50;
  status.tableSize = 100;
  recordSolverState(*stats, status, metrics);
  metrics.searchCommandWallBusySeconds = 12;
  metrics.searchCommandGPUBusySeconds = 4;
  recordSolverState(*stats, std::nullopt, metrics);
  const auto snapshot = stats->snapshot();
  EXPECT_DOUBLE_EQ(snapshot.searchNonGPUBusySeconds, 8.0);  // 7, then 2 - 1
  EXPECT_EQ(snapshot.datasetWork, metrics);
  EXPECT_EQ(snapshot.prefetchHeight, 614401);
  EXPECT_DOUBLE_EQ(snapshot.prefetchProgress, 0.5);
}

TEST(MiningLoop, EightBytePrefixSearchesOneNonceThenReportsExhaustion) {
  LoopOptions options;
  options.extraNonce1Size = 8;
  options.target = UInt256::max();
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("protocol_error", 1));
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted == 1; }, kGuardSeconds));
  rig.finish();
  const auto error = rig.log.recordsOfType("protocol_error").front();
  const std::string id = rig.log.recordsOfType("job_received").front()["fields"]["id"];
  EXPECT_EQ(error["fields"]["message"], "nonce space exhausted for job " + id);
  const auto snapshot = rig.stats->snapshot();
  EXPECT_EQ(snapshot.shares.found, 1);
  EXPECT_EQ(snapshot.shares.submitted, 1);
  EXPECT_EQ(snapshot.shares.accepted, 1);
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

TEST(MiningLoop, FourBytePrefixStartsAtTheLowEndOfItsRange) {
  LoopRig rig({});
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
  rig.finish();
  // The pool accepts a nonce only when it begins with the session's extranonce1; the first
  // share comes from the first batch, whose nonces have low 32 bits below the batch size.
  std::string firstSubmit;
  for (const auto& line : rig.pool->statistics().received) {
    if (line.find("mining.submit") != std::string::npos) {
      firstSubmit = line;
      break;
    }
  }
  const auto params = nlohmann::json::parse(firstSubmit)["params"];
  const std::string extraNonce2 = params[2];
  ASSERT_EQ(extraNonce2.size(), 8u);
  EXPECT_LT(std::stoull(extraNonce2, nullptr, 16), 65536u);
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
}

// A walk that starts near the end of its range goes on from its start after the end, and
// reports the range used up once every nonce was searched.
TEST(MiningLoop, AWalkWrapsAroundItsRangeAndEndsWhenEveryNonceWasSearched) {
  LoopOptions options;
  options.extraNonce1Size = 7;      // 256 nonces
  options.target = UInt256::max();  // every nonce is a share
  options.firstOffset = 156;
  options.batchNonces = 64;
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("job_exhausted", 1));
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted == 256; }, kGuardSeconds));
  rig.finish();
  std::vector<std::string> extraNonces;
  for (const auto& line : rig.pool->statistics().received) {
    if (line.find("mining.submit") == std::string::npos) continue;
    extraNonces.push_back(nlohmann::json::parse(line)["params"][2].get<std::string>());
  }
  ASSERT_EQ(extraNonces.size(), 256u);
  EXPECT_EQ(extraNonces.front(), "9c");  // 156
  EXPECT_EQ(std::count(extraNonces.begin(), extraNonces.end(), "ff"), 1);
  EXPECT_EQ(std::set<std::string>(extraNonces.begin(), extraNonces.end()).size(), 256u);
  const std::string id = rig.log.recordsOfType("job_received").front()["fields"]["id"];
  EXPECT_EQ(rig.log.recordsOfType("protocol_error").front()["fields"]["message"],
            "nonce space exhausted for job " + id);
  const auto exhausted = rig.log.recordsOfType("job_exhausted").front()["fields"];
  EXPECT_EQ(exhausted["nonces"], "256");
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

TEST(MiningLoop, ASharePoolRejectsIsCountedWithItsCode) {
  LoopOptions options;
  options.misbehaviours = {testpool::Misbehaviour::rejectShares};
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("share_rejected", 1));
  rig.finish();
  const auto rejected = rig.log.recordsOfType("share_rejected");
  EXPECT_EQ(rejected.front()["fields"]["reason"], "pool rejected share (code 20)");
  const auto snapshot = rig.stats->snapshot();
  EXPECT_EQ(snapshot.shares.rejected, static_cast<std::int64_t>(rejected.size()));
  EXPECT_EQ(snapshot.shares.accepted, 0);
  EXPECT_EQ(snapshot.shares.rejected, static_cast<std::int64_t>(rig.pool->statistics().rejected));
  EXPECT_EQ(rig.pool->statistics().rejectionCodes.front(), 20);
}

TEST(MiningLoop, CandidatesTheCPUDoesNotConfirmAreCountedAndReportedOncePerJob) {
  LoopOptions options;
  // The reference disagrees with the kernel on every candidate.
  options.referenceHit = [](auto, auto, auto, auto) { return UInt256::max(); };
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("candidate_rejected", 1));
  // Hang guard only: a batch of 65,536 nonces at one share per 1,024 has candidates.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (rig.stats->snapshot().rejectedCandidates < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rig.finish();
  const auto snapshot = rig.stats->snapshot();
  EXPECT_GE(snapshot.rejectedCandidates, 2);
  EXPECT_EQ(snapshot.shares.found, 0);
  EXPECT_EQ(rig.count("candidate_rejected"), 1u);
  for (const auto& line : rig.pool->statistics().received) {
    EXPECT_EQ(line.find("mining.submit"), std::string::npos) << line;
  }
  const auto ended = rig.log.recordsOfType("session_ended").front();
  EXPECT_EQ(ended["fields"]["rejected_candidates"], std::to_string(snapshot.rejectedCandidates));
  EXPECT_NE(rig.errors.str().find("failed CPU verification"), std::string::npos);
}

// Each build is cancelled by the next block arriving: after two, the loop builds the height
// after the newest one ahead of time.
TEST(MiningLoop, TwoCancelledBuildsStartALookaheadBuild) {
  LoopOptions options;
  auto announced = std::make_shared<int>(0);
  options.onBuildCommand = [announced](MiningCoordinator& coordinator, TestPool& pool,
                                       const std::string& label) {
    if (label.rfind("buildDataset[0..<", 0) != 0 || *announced >= 2) return;
    ++*announced;
    pool.announceNextBlock();
    pool.sync();
    const std::int64_t next = pool.currentJob().height;
    // The build may only go on once the loop can see that it is out of date.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!coordinator.isLatestHeight(next) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("dataset_lookahead_completed", 1));
  rig.finish();
  const auto started = rig.log.recordsOfType("dataset_lookahead_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["current_height"], "614402");
  EXPECT_EQ(started[0]["fields"]["height"], "614403");
  EXPECT_EQ(started[0]["fields"]["cold_cancellations"], "2");
  EXPECT_EQ(rig.log.recordsOfType("dataset_lookahead_completed")[0]["fields"]["height"], "614403");
  EXPECT_EQ(rig.count("error"), 0u);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

TEST(MiningLoop, BackgroundBuildsFollowThePrebuildSetting) {
  for (const auto prebuild : {PrebuildMode::automatic, PrebuildMode::off}) {
    SCOPED_TRACE(std::string(text(prebuild)));
    LoopOptions options;
    options.prebuild = prebuild;
    LoopRig rig(options);
    ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
    rig.finish();
    EXPECT_EQ(rig.count("dataset_prefetch_started"), prebuild == PrebuildMode::off ? 0u : 1u);
    EXPECT_EQ(rig.count("dataset_lookahead_started"), 0u);
  }
}

TEST(MiningLoop, ANewJobAtTheSameHeightReusesTheDataset) {
  LoopRig rig({});
  ASSERT_TRUE(rig.waitForCount("dataset_completed", 1));
  rig.pool->announceJob();
  ASSERT_TRUE(rig.waitForCount("dataset_completed", 2));
  rig.finish();
  const auto completed = rig.log.recordsOfType("dataset_completed");
  EXPECT_EQ(completed[0]["fields"]["source"], "built");
  EXPECT_EQ(completed[1]["fields"]["source"], "cached");
  EXPECT_EQ(completed[1]["fields"]["table_size"], std::to_string(kTableSize));
}

// Every nonce a hit: far more candidates than a batch's result buffer holds. The ones beyond it
// are counted as dropped, once reported per job, and mining goes on.
TEST(MiningLoop, CandidatesBeyondTheResultBufferAreCountedAsDropped) {
  LoopOptions options;
  options.target = UInt256::max();
  options.batchNonces = 4096;
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("candidates_dropped", 1));
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 300; }, kGuardSeconds));
  rig.finish();
  const auto dropped = rig.log.recordsOfType("candidates_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["fields"]["kept"], "256");
  EXPECT_EQ(dropped[0]["fields"]["dropped"], std::to_string(4096 - 256));
  const auto snapshot = rig.stats->snapshot();
  EXPECT_GE(snapshot.droppedCandidates, 4096 - 256);
  EXPECT_EQ(rig.count("error"), 0u);
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

TEST(MiningLoop, AStopDuringABuildLeavesNoErrorRecord) {
  LoopOptions options;
  options.onBuildCommand = [](MiningCoordinator& coordinator, TestPool&, const std::string&) {
    coordinator.stop();
  };
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("job_received", 1));
  rig.finish();
  EXPECT_EQ(rig.count("dataset_completed"), 0u);  // the build was cancelled
  EXPECT_EQ(rig.count("error"), 0u);
  EXPECT_EQ(rig.count("session_ended"), 1u);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

// A stop during the build of a large table does not wait for the commands in flight, each of
// millions of elements: they skip their work, and the loop ends without the table.
TEST(MiningLoop, AStopCancelsTheCommandsOfABuildInFlight) {
  constexpr std::int64_t kLargeTable = std::int64_t{1} << 22;
  LoopOptions options;
  options.tableSize = kLargeTable;
  options.buildChunkElements = kLargeTable / 2;  // both chunks in flight at once
  auto built = std::make_shared<std::atomic<std::int64_t>>(0);
  options.buildProgress = [built](const DatasetBuildProgress& progress) {
    built->store(progress.completedElements);
  };
  // The stop comes as the first command is encoded, before it is even committed.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  options.onBuildCommand = [stopped](MiningCoordinator& coordinator, TestPool&,
                                     const std::string& label) {
    if (label.rfind("buildDataset[0..<", 0) != 0) return;
    coordinator.stop();
    stopped->store(true);
  };
  LoopRig rig(options);
  // The rig's own stop must not come first: the build would then never start.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
  while (!stopped->load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rig.finish();
  EXPECT_EQ(built->load(), 0);  // no command built its elements
  const auto metrics = rig.solver->datasetWorkMetrics();
  EXPECT_EQ(metrics.coldBuildsCancelled, 1)
      << "failed " << metrics.coldBuildsFailed << ", events " << rig.log.text();
  EXPECT_EQ(metrics.coldBuildsCompleted, 0);
  EXPECT_EQ(rig.count("dataset_completed"), 0u);
  EXPECT_EQ(rig.count("error"), 0u);
  const auto ended = rig.log.recordsOfType("session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["fields"]["state"], "stopped");
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

// The usual new block: the next height was built in the background, so it is adopted as
// "prefetched", and shares are found and accepted at the new height.
TEST(MiningLoop, ANewBlockWhoseTableWasPrefetchedIsAdoptedAndMined) {
  LoopOptions options;
  options.batchNonces = 4096;
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("dataset_prefetch_started", 1));
  // The background build of the next height is certainly finished before the block comes.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
  while (true) {
    const auto status = rig.solver->prefetchStatus();
    if (status && status->finished) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto acceptedBefore = rig.pool->statistics().accepted;
  rig.pool->announceNextBlock();
  ASSERT_TRUE(rig.waitForCount("dataset_completed", 2));
  ASSERT_TRUE(rig.pool->waitFor(
      [acceptedBefore](const auto& s) { return s.accepted >= acceptedBefore + 2; }, kGuardSeconds));
  rig.finish();
  const auto completed = rig.log.recordsOfType("dataset_completed");
  EXPECT_EQ(completed[1]["fields"]["source"], "prefetched");
  EXPECT_EQ(completed[1]["fields"]["height"], "614401");
  EXPECT_EQ(rig.pool->currentJob().height, 614401);
  // Shares sent before the new block reached the miner may meet a pool that has moved on.
  for (const int code : rig.pool->statistics().rejectionCodes) EXPECT_EQ(code, 21);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

// Work that voids the old job's shares (a clean job at the same height, a new block) drops the
// batches still queued for it as it arrives, so none of them is searched; a job sent again
// without clean_jobs keeps them, as their shares are still taken. The batches are held on the
// device while the new job comes.
TEST(MiningLoop, WorkThatVoidsTheOldJobDropsItsQueuedBatches) {
  struct Case {
    const char* name;
    std::function<void(TestPool&)> announce;
    bool drops;
  };
  const Case cases[] = {
      {"clean job, same height", [](TestPool& pool) { pool.announceJob(true); }, true},
      {"new block", [](TestPool& pool) { pool.announceNextBlock(); }, true},
      {"job kept valid", [](TestPool& pool) { pool.announceJob(false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Done {
      std::string job;
      bool aborted;
    };
    std::mutex mutex;
    std::vector<Done> done;
    // The hold begins on the loop's own thread between two batches, so that exactly one batch
    // queued before it is still to complete.
    std::shared_ptr<MetalAutolykosSolver> holdOn;
    std::shared_ptr<gpu::HostGate> hold;
    std::size_t holdAt = 0;  // batches done when the hold began
    LoopOptions options;
    options.batchNonces = 4096;
    options.batchDone = [&](const MiningWork& work, const SearchBatch& batch) {
      std::lock_guard lock(mutex);
      done.push_back({work.job.id, batch.aborted()});
      if (holdOn && !hold) {
        hold = holdOn->holdSearchesForTesting();
        holdAt = done.size();
      }
    };
    LoopRig rig(options);
    // Whatever fails, the device is let go before the rig stops.
    struct OpenOnExit {
      std::mutex& mutex;
      std::shared_ptr<gpu::HostGate>& hold;
      ~OpenOnExit() {
        std::lock_guard lock(mutex);
        if (hold) hold->open();
      }
    } openOnExit{mutex, hold};
    ASSERT_TRUE(rig.waitForCount("dataset_completed", 1));
    const auto waitUntil = [&](const std::function<bool()>& condition) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
      while (true) {
        {
          std::lock_guard lock(mutex);
          if (condition()) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    {
      std::lock_guard lock(mutex);
      holdOn = rig.solver;
    }
    // The batch queued before the hold completes; those queued after it wait.
    ASSERT_TRUE(waitUntil([&] { return hold && done.size() >= holdAt + 1; }));
    const std::string oldJob = rig.pool->currentJob().id;
    const auto requestsBefore = rig.solver->searchAbortCounts().requests;
    c.announce(*rig.pool);
    ASSERT_TRUE(rig.waitForCount("job_received", 2));
    if (c.drops) {
      // Dropped while still held: nothing but the new work could have done it.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardSeconds);
      while (rig.solver->searchAbortCounts().requests == requestsBefore) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    {
      std::lock_guard lock(mutex);
      hold->open();
    }
    // Mining goes on with the new job.
    ASSERT_TRUE(waitUntil([&] { return done.back().job != oldJob && !done.back().aborted; }));
    const auto requestsAfter = rig.solver->searchAbortCounts().requests;
    rig.finish();
    std::lock_guard lock(mutex);
    std::size_t heldOld = 0, searchedOld = 0;
    for (std::size_t k = holdAt + 1; k < done.size(); ++k) {
      if (done[k].job != oldJob) continue;
      ++heldOld;
      if (!done[k].aborted) ++searchedOld;
    }
    EXPECT_GE(heldOld, 1u);
    if (c.drops) {
      EXPECT_EQ(searchedOld, 0u) << heldOld << " batches of the replaced job were held";
    } else {
      EXPECT_EQ(searchedOld, heldOld);
      EXPECT_EQ(requestsAfter, requestsBefore);
    }
    EXPECT_TRUE(rig.failure.empty()) << rig.failure;
  }
}

// A clean job while batches of the old one are in flight: their shares are counted stale, one
// by one with their reason, and never sent.
TEST(MiningLoop, SharesOfACleanedJobAreCountedStaleAndNotSent) {
  LoopOptions options;
  options.target = UInt256::max();  // every nonce a share: every batch in flight holds some
  options.batchNonces = 256;
  LoopRig rig(options);
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 256; }, kGuardSeconds));
  rig.pool->announceJob(true);
  ASSERT_TRUE(rig.waitForShares([](const auto& s) { return s.stale >= 1; }));
  ASSERT_TRUE(rig.waitForCount("job_received", 2));
  rig.finish();
  const auto snapshot = rig.stats->snapshot();
  const auto stale = rig.log.recordsOfType("share_stale");
  EXPECT_EQ(static_cast<std::int64_t>(stale.size()), snapshot.shares.stale);
  const std::string firstJob = rig.log.recordsOfType("job_received")[0]["fields"]["id"];
  EXPECT_EQ(stale.front()["fields"]["id"], firstJob);
  // Stale means not sent. Shares sent before the new job reached the miner may meet a pool
  // that has moved on ("job not found"), nothing else.
  for (const int code : rig.pool->statistics().rejectionCodes) EXPECT_EQ(code, 21);
  EXPECT_EQ(rig.pool->statistics().accepted + rig.pool->statistics().rejected,
            static_cast<std::size_t>(snapshot.shares.submitted));
  EXPECT_EQ(snapshot.shares.found, snapshot.shares.accepted + snapshot.shares.rejected +
                                       snapshot.shares.stale + snapshot.shares.unanswered +
                                       snapshot.shares.pending);
  EXPECT_TRUE(rig.failure.empty()) << rig.failure;
}

// Build commands encoded on any thread but the first one's (the loop's) fail: every background
// build fails, the loop's own builds do not.
std::function<void(MiningCoordinator&, TestPool&, const std::string&)> failBackgroundBuilds() {
  auto loopThread = std::make_shared<std::optional<std::thread::id>>();
  return [loopThread](MiningCoordinator&, TestPool&, const std::string&) {
    if (!*loopThread) *loopThread = std::this_thread::get_id();
    if (std::this_thread::get_id() != **loopThread) throw MetalSolverError::commandEncoding();
  };
}

// A background build that fails is reported and mining goes on. Automatically chosen
// background builds stop after a failure; asked-for ones are tried again at the next block.
TEST(MiningLoop, AFailedBackgroundBuildIsReportedAndMiningGoesOn) {
  for (const auto prebuild : {PrebuildMode::automatic, PrebuildMode::on}) {
    SCOPED_TRACE(std::string(text(prebuild)));
    LoopOptions options;
    options.prebuild = prebuild;
    options.batchNonces = 4096;
    options.onBuildCommand = failBackgroundBuilds();
    LoopRig rig(options);
    ASSERT_TRUE(rig.waitForCount("dataset_prefetch_failed", 1));
    const auto acceptedBefore = rig.pool->statistics().accepted;
    ASSERT_TRUE(rig.pool->waitFor(
        [acceptedBefore](const auto& s) { return s.accepted >= acceptedBefore + 2; },
        kGuardSeconds));
    rig.pool->announceNextBlock();
    ASSERT_TRUE(rig.waitForCount("dataset_completed", 2));
    ASSERT_TRUE(rig.pool->waitFor(
        [acceptedBefore](const auto& s) { return s.accepted >= acceptedBefore + 4; },
        kGuardSeconds));
    rig.finish();
    const auto failed = rig.log.recordsOfType("dataset_prefetch_failed").front()["fields"];
    EXPECT_EQ(failed["height"], "614401");
    EXPECT_EQ(failed["message"], MetalSolverError::commandEncoding().description());
    const auto completed = rig.log.recordsOfType("dataset_completed");
    EXPECT_EQ(completed[1]["fields"]["height"], "614401");
    EXPECT_EQ(completed[1]["fields"]["source"], "built");
    EXPECT_EQ(rig.count("dataset_prefetch_started"), prebuild == PrebuildMode::on ? 2u : 1u);
    EXPECT_EQ(rig.count("error"), 0u);
    EXPECT_TRUE(rig.failure.empty()) << rig.failure;
  }
}

// A device with room for one table only: the loop's own build fits, a background build next
// to it does not. Chosen automatically, background building is given up and mining goes on;
// asked for, the refusal ends mining.
TEST(MiningLoop, ABackgroundBuildTheDeviceCannotHoldDisablesItOrEndsMiningWhenAskedFor) {
  constexpr std::uint64_t kHeadroom = 536870912;
  constexpr std::uint64_t kTableBytes = 32 * testing::kTableSize;
  const std::string refusal =
      MetalSolverError::allocation(2 * kTableBytes, kHeadroom + kTableBytes + kTableBytes / 2)
          .description();
  for (const auto prebuild : {PrebuildMode::automatic, PrebuildMode::on}) {
    SCOPED_TRACE(std::string(text(prebuild)));
    LoopOptions options;
    options.prebuild = prebuild;
    options.workingSetBytes = kHeadroom + kTableBytes + kTableBytes / 2;
    LoopRig rig(options);
    if (prebuild == PrebuildMode::on) {
      ASSERT_TRUE(rig.waitUntilEnded());
      EXPECT_EQ(rig.failure, refusal);
      rig.finish();
      EXPECT_EQ(rig.count("dataset_completed"), 1u);
      EXPECT_EQ(rig.count("dataset_prefetch_disabled"), 0u);
      continue;
    }
    ASSERT_TRUE(rig.waitForCount("dataset_prefetch_disabled", 1));
    ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 2; }, kGuardSeconds));
    rig.pool->announceNextBlock();
    ASSERT_TRUE(rig.waitForCount("dataset_completed", 2));
    rig.finish();
    EXPECT_EQ(rig.log.recordsOfType("dataset_prefetch_disabled").front()["fields"]["reason"],
              refusal);
    // Not tried again at the next block.
    EXPECT_EQ(rig.count("dataset_prefetch_disabled"), 1u);
    EXPECT_EQ(rig.count("dataset_prefetch_started"), 0u);
    EXPECT_EQ(rig.log.recordsOfType("dataset_completed")[1]["fields"]["source"], "built");
    EXPECT_EQ(rig.count("error"), 0u);
    EXPECT_TRUE(rig.failure.empty()) << rig.failure;
  }
}

// After two cancelled builds the loop builds the next height ahead of time; when that build
// fails (not cancelled), mining ends with its error.
TEST(MiningLoop, AFailingLookaheadBuildEndsMining) {
  LoopOptions options;
  auto builds = std::make_shared<int>(0);
  options.onBuildCommand = [builds](MiningCoordinator& coordinator, TestPool& pool,
                                    const std::string& label) {
    if (label.rfind("buildDataset[0..<", 0) != 0) return;
    if (++*builds == 3) throw MetalSolverError::commandEncoding();  // the lookahead build
    if (*builds > 3) return;
    pool.announceNextBlock();
    pool.sync();
    const std::int64_t next = pool.currentJob().height;
    // The build may only go on once the loop can see that it is out of date.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!coordinator.isLatestHeight(next) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitUntilEnded());
  EXPECT_EQ(rig.failure, MetalSolverError::commandEncoding().description());
  rig.finish();
  ASSERT_EQ(rig.count("dataset_lookahead_started"), 1u);
  EXPECT_EQ(rig.log.recordsOfType("dataset_lookahead_started")[0]["fields"]["height"], "614403");
  EXPECT_EQ(rig.count("dataset_lookahead_completed"), 0u);
  EXPECT_EQ(rig.count("dataset_completed"), 0u);
  EXPECT_EQ(*builds, 3);
}

// The efficiency profile waits before each batch while the system is hot: a quarter second
// when serious, two seconds when critical, not at all otherwise. The peak profile never asks.
// Mining goes on in every case.
TEST(MiningLoop, HotStatesPauseEachBatchOfTheEfficiencyProfileOnly) {
  struct Case {
    PerformanceProfile profile;
    ThermalState state;
    std::optional<std::chrono::milliseconds> pause;  // none: no pause at all
    bool consulted;
  };
  const Case cases[] = {
      {PerformanceProfile::efficiency, ThermalState::serious, std::chrono::milliseconds(250), true},
      {PerformanceProfile::efficiency, ThermalState::critical, std::chrono::seconds(2), true},
      {PerformanceProfile::efficiency, ThermalState::fair, std::nullopt, true},
      {PerformanceProfile::efficiency, ThermalState::nominal, std::nullopt, true},
      {PerformanceProfile::peak, ThermalState::critical, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text(c.profile)) + " " + std::to_string(static_cast<int>(c.state)));
    struct Record {
      std::mutex mutex;
      std::int64_t readings = 0;
      std::vector<std::chrono::milliseconds> pauses;
    };
    auto record = std::make_shared<Record>();
    LoopOptions options;
    options.profile = c.profile;
    options.batchNonces = 4096;
    options.thermalState = [record, state = c.state] {
      std::lock_guard lock(record->mutex);
      ++record->readings;
      return state;
    };
    options.thermalPause = [record](std::chrono::milliseconds pause) {
      std::lock_guard lock(record->mutex);
      record->pauses.push_back(pause);
    };
    LoopRig rig(options);
    ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 3; }, kGuardSeconds));
    rig.finish();
    // The stop drops the batches still queued: their skipped nonces count as enqueued.
    const auto batches = (static_cast<std::int64_t>(rig.stats->snapshot().nonces) +
                          rig.solver->searchAbortCounts().skippedNonces) /
                         options.batchNonces;
    std::lock_guard lock(record->mutex);
    if (!c.consulted) {
      EXPECT_EQ(record->readings, 0);
    } else {
      // One reading before each batch is enqueued, and every batch enqueued is counted.
      EXPECT_EQ(record->readings, batches);
      EXPECT_GT(batches, 0);
    }
    if (c.pause) {
      EXPECT_EQ(static_cast<std::int64_t>(record->pauses.size()), record->readings);
      for (const auto pause : record->pauses) EXPECT_EQ(pause, *c.pause);
    } else {
      EXPECT_TRUE(record->pauses.empty());
    }
    EXPECT_EQ(rig.count("error"), 0u);
    EXPECT_TRUE(rig.failure.empty()) << rig.failure;
  }
}

}  // namespace
}  // namespace vantorick
