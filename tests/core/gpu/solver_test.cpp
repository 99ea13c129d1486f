#include "core/gpu/solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/pow/autolykos.hpp"
#include "core/pow/blake2b256.hpp"
#include "core/common/bytes.hpp"
#include "gpu_harness.hpp"

namespace vantorick {
namespace {

using testing_support::hitFromTable;

const Bytes kMessage =
    *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");

SolverConfiguration smallConfiguration() {
  SolverConfiguration c;
  c.synchronousBuildChunkElements = 4096;
  c.prefetchBuildChunkElements = 2048;
  c.datasetKernel = DatasetKernel::baseline;
  return c;
}

std::shared_ptr<MetalAutolykosSolver> makeSolver(SolverConfiguration c = smallConfiguration()) {
  return MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(), std::move(c));
}

template <typename Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A build command observer that holds the encoding thread at its `holdAt`-th chunk until
// opened, so that a test knows a background build is unfinished (or how far it got).
class ChunkGate {
 public:
  explicit ChunkGate(std::size_t holdAt) : holdAt_(holdAt) {}
  std::function<void(const std::string&)> observer() {
    return [this](const std::string&) {
      std::unique_lock lock(mutex_);
      ++count_;
      changed_.notify_all();
      if (count_ == holdAt_) changed_.wait(lock, [this] { return open_; });
    };
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ >= holdAt_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t holdAt_;
  std::size_t count_ = 0;
  bool open_ = false;
};

// A solver whose background build of `n` elements at `height`, in chunks of `chunk`, is held
// by `gate` (which must outlive it).
std::shared_ptr<MetalAutolykosSolver> solverWithHeldPrefetch(ChunkGate& gate, std::int64_t chunk,
                                                             std::int64_t height, std::int64_t n) {
  auto configuration = smallConfiguration();
  configuration.prefetchBuildChunkElements = chunk;
  configuration.buildCommandObserver = gate.observer();
  auto solver = makeSolver(configuration);
  EXPECT_TRUE(solver->prefetchDataset(height, n));
  gate.waitUntilHeld();
  return solver;
}

// The dataset elements at a spread of indexes equal the reference.
void expectReferenceElements(MetalAutolykosSolver& solver, std::int64_t height, std::int64_t n) {
  std::vector<std::int64_t> indexes{0, 1, n / 3, n / 2, n - 2, n - 1};
  const auto elements = solver.datasetElements(indexes);
  ASSERT_EQ(elements.size(), indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    EXPECT_EQ(elements[i], AutolykosV2::datasetElement(indexes[i], height)) << indexes[i];
  }
}

TEST(SolverSetupTest, ConstructionChecksRunInOrder) {
  struct Case {
    std::function<void(SolverConfiguration&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& c) {
         c.synchronousBuildChunkElements = 0;
         c.datasetThreadgroupSize = 0;
       },
       "Dataset chunk size must be positive, got 0"},
      {[](auto& c) { c.prefetchBuildChunkElements = -4; },
       "Dataset chunk size must be positive, got -4"},
      {[](auto& c) {
         c.datasetThreadgroupSize = 0;
         c.searchThreadgroupSize = -1;
       },
       "Threadgroup size must be positive, got 0"},
      {[](auto& c) { c.searchThreadgroupSize = -1; }, "Threadgroup size must be positive, got -1"},
      {[](auto& c) {
         c.searchPipelineDepth = 5;
         c.buildPipelineDepth = 0;
       },
       "Pipeline depth must be in 1...4, got 5"},
      {[](auto& c) { c.buildPipelineDepth = 0; }, "Pipeline depth must be in 1...4, got 0"},
  };
  for (const auto& c : cases) {
    auto configuration = smallConfiguration();
    c.change(configuration);
    EXPECT_EQ(errorOf([&] { makeSolver(configuration); }), c.message);
  }
  EXPECT_EQ(errorOf([] { MetalAutolykosSolver::create(std::nullopt, smallConfiguration()); }),
            "No Metal device is available");
}

TEST(SolverSetupTest, InfoCarriesThePipelineLimits) {
  const auto solver = makeSolver();
  const auto& info = solver->info();
  EXPECT_FALSE(info.name.empty());
  ASSERT_TRUE(info.searchPipelineMaxThreads && info.buildPipelineMaxThreads);
  ASSERT_TRUE(info.searchThreadExecutionWidth && info.buildThreadExecutionWidth);
  EXPECT_GE(*info.searchPipelineMaxThreads, *info.searchThreadExecutionWidth);
}

TEST(SolverSetupTest, DatasetSpecAndWorkingSet) {
  const auto solver = makeSolver();
  EXPECT_EQ(errorOf([&] { solver->datasetSpec(4294967296LL, std::nullopt); }),
            "Height must fit an unsigned 32-bit value, got 4294967296");
  EXPECT_EQ(errorOf([&] { solver->datasetSpec(1, 0); }),
            "Autolykos table size must be positive, got 0");
  EXPECT_EQ(errorOf([&] { solver->datasetSpec(1, 4294967296LL); }),
            "Autolykos table size must be positive, got 4294967296");
  EXPECT_EQ(solver->datasetSpec(614399, std::nullopt).tableSize, 67108864);
  EXPECT_EQ(solver->datasetSpec(665599, std::nullopt).tableSize, 70464240);
  EXPECT_EQ(solver->datasetSpec(665600, std::nullopt).tableSize, 73987410);
  EXPECT_EQ(solver->datasetSpec(1000, 4096).searchModulo.reciprocal64, 1ULL << 52);
  // 2,143,944,600 elements (68.6 GB) fit no device here: refused for needing more than eight
  // buffers, naming the device's largest buffer, or else by the working-set check.
  const auto& info = solver->info();
  constexpr std::int64_t kHuge = 2143944600;
  const int shift = 63 - __builtin_clzll(info.maxBufferBytes / 32);
  const std::int64_t buffers = ((kHuge - 1) >> shift) + 1;
  if (buffers > 8) {
    EXPECT_EQ(errorOf([&] { solver->datasetSpec(9000000, std::nullopt); }),
              "Autolykos dataset of 2143944600 elements needs " + std::to_string(buffers) +
                  " buffers under the device's largest buffer of " +
                  std::to_string(info.maxBufferBytes) + " bytes; the kernels support at most 8");
  } else if (info.recommendedWorkingSetBytes < 68606227200ULL) {
    EXPECT_EQ(errorOf([&] {
                solver->checkWorkingSet({solver->datasetSpec(9000000, std::nullopt).bytes});
              }),
              "Autolykos dataset needs 68606227200 bytes plus headroom; recommended working set "
              "is " +
                  std::to_string(info.recommendedWorkingSetBytes) + " bytes");
  }
  const std::uint64_t w = info.recommendedWorkingSetBytes;
  EXPECT_NO_THROW(solver->checkWorkingSet({w / 2}));
  EXPECT_EQ(errorOf([&] { solver->checkWorkingSet({w}); }),
            "Autolykos dataset needs " + std::to_string(w) +
                " bytes plus headroom; recommended working set is " + std::to_string(w) + " bytes");
  EXPECT_EQ(errorOf([&] {
              solver->checkWorkingSet({UINT64_MAX, 5});
            }),
            "Autolykos dataset needs 18446744073709551615 bytes plus headroom; recommended working "
            "set is " +
                std::to_string(w) + " bytes");
  if (w > 536870912ULL + 100) {
    // Below 5 GiB the headroom is 512 MiB.
    const std::uint64_t fits = std::min<std::uint64_t>(w - 536870912ULL, 5368709119ULL);
    if (fits < 5368709120ULL && fits + 536870912ULL <= w) {
      EXPECT_NO_THROW(solver->checkWorkingSet({fits}));
    }
  }
}

TEST(SolverBuildTest, ColdBuildThenCached) {
  std::vector<std::string> labels;
  auto configuration = smallConfiguration();
  configuration.synchronousBuildChunkElements = 2048;
  configuration.buildCommandObserver = [&labels](const std::string& l) { labels.push_back(l); };
  const auto solver = makeSolver(configuration);
  const auto cold = solver->buildDataset(614400, 3000, false);
  EXPECT_EQ(cold.source, DatasetBuildSource::built);
  EXPECT_EQ(cold.tableSize, 3000);
  EXPECT_EQ(cold.bytes, 96000u);
  EXPECT_GT(cold.seconds, 0);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"buildDataset[0..<2048]", "buildDataset[2048..<3000]"}));
  expectReferenceElements(*solver, 614400, 3000);

  const auto cached = solver->buildDataset(614400, 3000, false);
  EXPECT_EQ(cached.source, DatasetBuildSource::cached);
  EXPECT_EQ(cached.seconds, cold.seconds);
  EXPECT_EQ(labels.size(), 2u);
  const auto m = solver->datasetWorkMetrics();
  EXPECT_EQ(m.coldBuildsCompleted, 1);
  EXPECT_EQ(m.buildCommandsCompleted, 2);
  EXPECT_GT(m.buildCommandGPUSeconds, 0);
  EXPECT_GE(m.coldBuildWallSeconds, m.buildCommandWallSeconds * 0.99);
}

// Cancels once a given number of chunks has been encoded: with in-order completion, what a
// cancelled build keeps is then known exactly, whatever the speed of the device.
TEST(SolverBuildTest, CancelledBuildResumesOrStartsOver) {
  struct Case {
    std::int64_t depth;
    std::size_t cancelAfterChunks;
    bool preserve;
    std::int64_t kept;  // elements resumed by the next build
  };
  const Case cases[] = {
      {1, 3, true, 3072}, {1, 3, false, 0},   {2, 1, true, 1024},
      {2, 2, true, 2048}, {2, 4, true, 4096}, {2, 4, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", cancel after " +
                 std::to_string(c.cancelAfterChunks) + (c.preserve ? ", preserving" : ""));
    auto configuration = smallConfiguration();
    configuration.synchronousBuildChunkElements = 1024;
    configuration.buildPipelineDepth = c.depth;
    std::vector<std::string> labels;  // foreground builds encode on this thread
    configuration.buildCommandObserver = [&labels](const std::string& l) { labels.push_back(l); };
    const auto solver = makeSolver(configuration);
    const std::int64_t n = 8192;
    EXPECT_EQ(errorOf([&] {
                solver->buildDataset(700000, n, c.preserve,
                                     [&] { return labels.size() < c.cancelAfterChunks; });
              }),
              "Metal dataset build was cancelled");
    auto m = solver->datasetWorkMetrics();
    EXPECT_EQ(m.coldBuildsCancelled, 1);
    EXPECT_EQ(m.buildCommandsCompleted, static_cast<std::int64_t>(c.cancelAfterChunks));
    // The GPU time of the chunks that ran is not lost.
    EXPECT_GT(m.coldBuildGPUSeconds, 0);
    // Without an active dataset searches cannot run.
    EXPECT_EQ(errorOf([&] { solver->search(kMessage, UInt256::max(), 0, 1, std::nullopt); }),
              "Could not create a Metal command buffer or encoder");
    const std::size_t firstAttempt = labels.size();
    const auto build = solver->buildDataset(700000, n, c.preserve);
    m = solver->datasetWorkMetrics();
    EXPECT_EQ(m.coldBuildsResumed, c.kept > 0 ? 1 : 0);
    EXPECT_EQ(m.coldBuildResumedElements, static_cast<std::uint64_t>(c.kept));
    EXPECT_EQ(m.coldBuildsCompleted, 1);
    EXPECT_EQ(labels[firstAttempt], "buildDataset[" + std::to_string(c.kept) + "..<" +
                                        std::to_string(c.kept + 1024) + "]");
    EXPECT_EQ(labels.size() - firstAttempt, static_cast<std::size_t>((n - c.kept) / 1024));
    EXPECT_GT(build.seconds, 0);
    expectReferenceElements(*solver, 700000, n);
  }
}

TEST(SolverBuildTest, CancelledBeforeAnyChunkKeepsNothing) {
  const auto solver = makeSolver();
  EXPECT_EQ(errorOf([&] { solver->buildDataset(614400, 8192, true, [] { return false; }); }),
            "Metal dataset build was cancelled");
  solver->buildDataset(614400, 8192, true);
  EXPECT_EQ(solver->datasetWorkMetrics().coldBuildsResumed, 0);
}

// Progress comes on the calling thread after every chunk, grows, and ends at the table size;
// a resumed build reports where it resumed.
TEST(SolverBuildTest, ForegroundBuildReportsProgressAfterEveryChunk) {
  auto configuration = smallConfiguration();
  configuration.synchronousBuildChunkElements = 1024;
  std::size_t encoded = 0;
  configuration.buildCommandObserver = [&encoded](const std::string&) { ++encoded; };
  const auto solver = makeSolver(configuration);
  const auto caller = std::this_thread::get_id();
  std::vector<DatasetBuildProgress> reports;
  const DatasetBuildProgressHandler record = [&](const DatasetBuildProgress& p) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    reports.push_back(p);
  };
  EXPECT_EQ(errorOf([&] {
              solver->buildDataset(
                  710000, 5000, true, [&] { return encoded < 2; }, record);
            }),
            "Metal dataset build was cancelled");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back().completedElements, 2048);
  reports.clear();
  solver->buildDataset(710000, 5000, true, {}, record);
  ASSERT_EQ(reports.size(), 3u);  // 2048..<3072, ..<4096, ..<5000
  std::int64_t previous = 2048;
  for (const auto& p : reports) {
    EXPECT_EQ(p.height, 710000);
    EXPECT_EQ(p.tableSize, 5000);
    EXPECT_EQ(p.initialElements, 2048);
    EXPECT_FALSE(p.background);
    EXPECT_GT(p.completedElements, previous);
    EXPECT_GE(p.seconds, 0);
    previous = p.completedElements;
  }
  EXPECT_EQ(reports.back().completedElements, 5000);
  EXPECT_DOUBLE_EQ(reports.back().fraction(), 1.0);
  reports.clear();
  solver->buildDataset(710000, 5000, true, {}, record);  // cached: nothing to report
  EXPECT_TRUE(reports.empty());
}

TEST(SolverPrefetchTest, WaitingForTheBackgroundBuildReportsItsProgress) {
  // The worker is held as it encodes its third chunk: the first is done by then (two in
  // flight at most), so the waiting caller sees progress while the build is unfinished.
  ChunkGate gate(3);
  const auto solver = solverWithHeldPrefetch(gate, 1024, 720000, 8192);
  std::promise<void> reported;
  std::vector<DatasetBuildProgress> reports;
  // A hang guard only: without a report the gate opens after 5 minutes and the test fails.
  std::thread guard([&, done = reported.get_future()] {
    done.wait_for(std::chrono::minutes(5));
    gate.open();
  });
  const auto build = solver->buildDataset(720000, 8192, false, {}, [&](const auto& p) {
    if (reports.empty()) reported.set_value();
    reports.push_back(p);
  });
  guard.join();
  EXPECT_EQ(build.source, DatasetBuildSource::prefetched);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.front().background);
  EXPECT_EQ(reports.front().height, 720000);
  EXPECT_EQ(reports.front().tableSize, 8192);
  EXPECT_GE(reports.front().completedElements, 1024);
  EXPECT_LT(reports.front().completedElements, 8192);
  expectReferenceElements(*solver, 720000, 8192);
}

TEST(SolverSearchTest, CandidatesMatchTheReferenceAndComeBackSorted) {
  const auto solver = makeSolver();
  const std::int64_t n = 4096;
  solver->buildDataset(614400, n, false);
  std::vector<std::int64_t> all(n);
  for (std::int64_t i = 0; i < n; ++i) all[i] = i;
  const auto table = solver->datasetElements(all);
  std::vector<std::pair<UInt256, std::uint64_t>> hits;
  for (std::uint64_t nonce = 5000; nonce < 6000; ++nonce) {
    hits.emplace_back(hitFromTable(table, kMessage, nonce).hit, nonce);
  }
  std::sort(hits.begin(), hits.end());
  const UInt256 target = hits[200].first;  // exactly 200 qualify
  std::vector<std::uint64_t> expected;
  for (std::size_t i = 0; i < 200; ++i) expected.push_back(hits[i].second);
  std::sort(expected.begin(), expected.end());
  const auto batch = solver->search(kMessage, target, 5000, 1000, std::nullopt);
  EXPECT_EQ(batch.candidates, expected);
  EXPECT_EQ(batch.baseNonce, 5000u);
  EXPECT_EQ(batch.nonceCount, 1000);
  EXPECT_GE(batch.wallEndTime, batch.wallStartTime);
  const auto m = solver->datasetWorkMetrics();
  EXPECT_EQ(m.searchCommandsCompleted, 1);
  EXPECT_GT(m.searchCommandWallBusySeconds, 0);
}

// Every nonce is a candidate below the largest target: what exceeds the 256 slots is counted
// as dropped, and the batch still completes with the candidates that fit.
TEST(SolverSearchTest, CandidatesBeyond256AreCountedAsDropped) {
  const auto solver = makeSolver();
  solver->buildDataset(614400, 4096, false);
  const struct {
    std::uint64_t base;
    std::int64_t count;
    std::size_t kept;
    std::int64_t dropped;
  } cases[] = {{0, 256, 256, 0}, {1000, 257, 256, 1}, {5000, 4000, 256, 3744}};
  for (const auto& c : cases) {
    const auto batch = solver->search(kMessage, UInt256::max(), c.base, c.count, 64);
    EXPECT_EQ(batch.candidates.size(), c.kept) << c.count;
    EXPECT_EQ(batch.droppedCandidates, c.dropped) << c.count;
    EXPECT_TRUE(std::is_sorted(batch.candidates.begin(), batch.candidates.end()));
    EXPECT_EQ(std::adjacent_find(batch.candidates.begin(), batch.candidates.end()),
              batch.candidates.end());
    for (const auto nonce : batch.candidates) {
      EXPECT_GE(nonce, c.base);
      EXPECT_LT(nonce, c.base + static_cast<std::uint64_t>(c.count));
    }
  }
  EXPECT_EQ(solver->datasetWorkMetrics().searchCommandsCompleted, 3);
  const auto none = solver->search(kMessage, UInt256::zero(), 0, 100, std::nullopt);
  EXPECT_EQ(none.candidates.size(), 0u);
  EXPECT_EQ(none.droppedCandidates, 0);
}

TEST(SolverSearchTest, InputErrorsComeFirst) {
  const auto solver = makeSolver();
  const Bytes shortMessage(31, 0), longMessage(33, 0);
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(shortMessage, UInt256::max(), 0, 0, 0); }),
            "Autolykos message must contain 32 bytes, got 31");
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(longMessage, UInt256::max(), 0, 1, 1); }),
            "Autolykos message must contain 32 bytes, got 33");
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(kMessage, UInt256::max(), 0, 0, 1); }),
            "Nonce count must be positive, got 0");
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(kMessage, UInt256::max(), 0, 4294967296LL, 1); }),
            "Nonce count must be positive, got 4294967296");
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(kMessage, UInt256::max(), UINT64_MAX, 2, 1); }),
            "Nonce range starting at 18446744073709551615 with 2 values exceeds UInt64");
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(kMessage, UInt256::max(), 0, 1, 0); }),
            "Threadgroup size must be positive, got 0");
  EXPECT_EQ(errorOf([&] { solver->enqueueSearch(kMessage, UInt256::max(), UINT64_MAX, 1, 1); }),
            "Could not create a Metal command buffer or encoder");
  EXPECT_TRUE(solver->datasetElements({}).empty());
  solver->buildDataset(614400, 1024, false);
  EXPECT_EQ(solver->search(kMessage, UInt256::max(), UINT64_MAX, 1, std::nullopt).candidates,
            std::vector<std::uint64_t>{UINT64_MAX});
  const std::int64_t outside[] = {1024};
  EXPECT_EQ(errorOf([&] { solver->datasetElements(outside); }),
            "Autolykos dataset index must fit an unsigned 32-bit value, got 1024");
}

TEST(SolverSearchTest, DepthOneBlocksTheSecondEnqueueUntilTheFirstCompletes) {
  auto configuration = smallConfiguration();
  configuration.searchPipelineDepth = 1;
  const auto solver = makeSolver(configuration);
  solver->buildDataset(614400, 4096, false);
  for (int round = 0; round < 3; ++round) {
    const auto first = solver->enqueueSearch(kMessage, UInt256::zero(), 0, 20000, std::nullopt);
    const auto second = solver->enqueueSearch(kMessage, UInt256::zero(), 20000, 10, std::nullopt);
    const double returned = systemUptime();
    // The second could only be encoded once the first's completion had handed back the only
    // buffer set, which it does after taking its end time.
    EXPECT_LE(first->wait().wallEndTime, returned);
    second->wait();
  }
}

TEST(SolverSearchTest, SearchKeepsItsDatasetWhileANewOneBecomesActive) {
  const auto solver = makeSolver();
  const std::int64_t n = 2048;
  solver->buildDataset(614400, n, false);
  std::vector<std::int64_t> all(n);
  for (std::int64_t i = 0; i < n; ++i) all[i] = i;
  const auto table = solver->datasetElements(all);
  UInt256 half;
  half.setLimbs({0x80000000, 0, 0, 0, 0, 0, 0, 0});
  std::vector<std::shared_ptr<SearchSubmission>> submissions;
  for (int i = 0; i < 4; ++i) {
    submissions.push_back(solver->enqueueSearch(kMessage, half, 1000ULL * i, 200, std::nullopt));
  }
  solver->buildDataset(614401, 4096, false);  // replaces and releases the first dataset
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint64_t> expected;
    for (std::uint64_t nonce = 1000ULL * i; nonce < 1000ULL * i + 200; ++nonce) {
      if (hitFromTable(table, kMessage, nonce).hit < half) expected.push_back(nonce);
    }
    EXPECT_EQ(submissions[i]->wait().candidates, expected) << i;
  }
}

// A solver with a small dataset, its elements read back as the CPU reference's table.
struct AbortRig {
  std::shared_ptr<MetalAutolykosSolver> solver;
  std::vector<UInt256> table;
  UInt256 target;  // about one nonce in 256 qualifies

  AbortRig() {
    auto configuration = smallConfiguration();
    configuration.searchPipelineDepth = 4;
    solver = makeSolver(configuration);
    const std::int64_t n = 2048;
    solver->buildDataset(614400, n, false);
    std::vector<std::int64_t> all(n);
    for (std::int64_t i = 0; i < n; ++i) all[i] = i;
    table = solver->datasetElements(all);
    target.setLimbs({0x01000000, 0, 0, 0, 0, 0, 0, 0});
  }
  std::shared_ptr<SearchSubmission> enqueue(std::uint64_t base, std::int64_t count) {
    return solver->enqueueSearch(kMessage, target, base, count, 64);
  }
  std::vector<std::uint64_t> expected(std::uint64_t base, std::int64_t count) const {
    std::vector<std::uint64_t> nonces;
    for (std::uint64_t nonce = base; nonce < base + static_cast<std::uint64_t>(count); ++nonce) {
      if (hitFromTable(table, kMessage, nonce).hit < target) nonces.push_back(nonce);
    }
    return nonces;
  }
  // A batch that ran: every candidate of the reference, nothing skipped.
  void expectSearched(const SearchBatch& batch) const {
    EXPECT_FALSE(batch.aborted()) << batch.baseNonce;
    EXPECT_EQ(batch.skippedNonces, 0) << batch.baseNonce;
    EXPECT_EQ(batch.searchedNonces(), batch.nonceCount) << batch.baseNonce;
    EXPECT_EQ(batch.candidates, expected(batch.baseNonce, batch.nonceCount)) << batch.baseNonce;
  }
};

// Batches held back on the device until after the abort are skipped whole; a batch that had
// completed before is untouched, and the first batch enqueued afterwards searches normally.
TEST(SolverAbortTest, QueuedBatchesAreSkippedAndLaterOnesSearchNormally) {
  AbortRig rig;
  const auto before = rig.enqueue(0, 3000);
  rig.expectSearched(before->wait());

  const auto hold = rig.solver->holdSearchesForTesting();
  std::vector<std::shared_ptr<SearchSubmission>> held;
  for (int i = 0; i < 3; ++i) held.push_back(rig.enqueue(10000 + 5000ULL * i, 3000 - i));
  rig.solver->abortQueuedSearches();
  const auto after = rig.enqueue(40000, 3000);
  hold->open();

  std::int64_t skipped = 0;
  for (const auto& submission : held) {
    const auto batch = submission->wait();
    EXPECT_TRUE(batch.aborted());
    EXPECT_EQ(batch.skippedNonces, batch.nonceCount);
    EXPECT_EQ(batch.searchedNonces(), 0);
    EXPECT_TRUE(batch.candidates.empty());
    EXPECT_EQ(batch.droppedCandidates, 0);
    skipped += batch.skippedNonces;
  }
  rig.expectSearched(after->wait());
  rig.expectSearched(before->wait());
  const auto counts = rig.solver->searchAbortCounts();
  EXPECT_EQ(counts.requests, 1);
  EXPECT_EQ(counts.abortedBatches, 3);
  EXPECT_EQ(counts.skippedNonces, skipped);
  EXPECT_EQ(skipped, 3000 + 2999 + 2998);
  EXPECT_EQ(rig.solver->datasetWorkMetrics().searchCommandsCompleted, 5);
}

// Without holding the device the abort may reach a batch before, during or after it runs. In
// every case the batch completes, either whole and exact or flagged with no candidates, the
// counts add up, and nothing leaks into the batches enqueued afterwards.
TEST(SolverAbortTest, EveryInterleavingGivesExactOrFlaggedBatches) {
  AbortRig rig;
  std::int64_t aborted = 0, skipped = 0;
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t base = 1000000ULL * round;
    std::vector<std::shared_ptr<SearchSubmission>> old;
    for (int i = 0; i < 3; ++i) old.push_back(rig.enqueue(base + 20000ULL * i, 20000));
    rig.solver->abortQueuedSearches();
    std::vector<std::shared_ptr<SearchSubmission>> fresh;
    for (int i = 0; i < 2; ++i) fresh.push_back(rig.enqueue(base + 500000 + 3000ULL * i, 3000));
    for (const auto& submission : old) {
      const auto batch = submission->wait();
      if (batch.aborted()) {
        EXPECT_GT(batch.skippedNonces, 0);
        EXPECT_LE(batch.skippedNonces, batch.nonceCount);
        EXPECT_TRUE(batch.candidates.empty());
        aborted += 1;
        skipped += batch.skippedNonces;
      } else {
        rig.expectSearched(batch);
      }
    }
    for (const auto& submission : fresh) rig.expectSearched(submission->wait());
  }
  // An abort with nothing queued drops nothing that follows.
  rig.solver->abortQueuedSearches();
  rig.expectSearched(rig.enqueue(7000000, 3000)->wait());
  const auto counts = rig.solver->searchAbortCounts();
  EXPECT_EQ(counts.requests, 4);
  EXPECT_EQ(counts.abortedBatches, aborted);
  EXPECT_EQ(counts.skippedNonces, skipped);
}

TEST(SolverPrefetchTest, BackgroundBuildIsAdopted) {
  const auto solver = makeSolver();
  solver->buildDataset(614400, 4096, false);
  EXPECT_FALSE(solver->prefetchDataset(614400, 4096));  // already active
  EXPECT_TRUE(solver->prefetchDataset(614401, 16384));
  EXPECT_FALSE(solver->prefetchDataset(614401, 16384));
  const auto status = solver->prefetchStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->height, 614401);
  EXPECT_EQ(status->tableSize, 16384);
  // Searches go on against the active dataset meanwhile.
  EXPECT_EQ(solver->search(kMessage, UInt256::max(), 0, 10, std::nullopt).candidates.size(), 10u);
  const auto adopted = solver->buildDataset(614401, 16384, false);
  EXPECT_EQ(adopted.source, DatasetBuildSource::prefetched);
  EXPECT_GT(adopted.seconds, 0);
  expectReferenceElements(*solver, 614401, 16384);
  const auto m = solver->datasetWorkMetrics();
  EXPECT_EQ(m.prefetchBuildsStarted, 1);
  EXPECT_EQ(m.prefetchBuildsCompleted, 1);
  EXPECT_EQ(m.coldBuildsCompleted, 1);
  EXPECT_FALSE(solver->prefetchStatus());
}

TEST(SolverPrefetchTest, AnotherHeightCancelsThenStartsAfterwards) {
  ChunkGate gate(1);
  // The first build is certainly unfinished.
  const auto solver = solverWithHeldPrefetch(gate, 1024, 800000, 65536);
  EXPECT_FALSE(solver->prefetchDataset(800001, 4096));  // cancels the first
  EXPECT_FALSE(solver->prefetchStatus());               // a cancelled task is not shown
  gate.open();
  solver->cancelPrefetch(true);
  EXPECT_TRUE(solver->prefetchDataset(800001, 4096));
  solver->cancelPrefetch(false);
  EXPECT_FALSE(solver->prefetchStatus());
  solver->cancelPrefetch(true);
  const auto m = solver->datasetWorkMetrics();
  EXPECT_EQ(m.prefetchBuildsStarted, 2);
  EXPECT_EQ(m.prefetchBuildsCancelled + m.prefetchBuildsDiscarded, 2);
  EXPECT_GE(m.prefetchBuildsCancelled, 1);
}

TEST(SolverPrefetchTest, FinishedUnadoptedBuildIsDiscardedAsWasted) {
  const auto solver = makeSolver();
  EXPECT_TRUE(solver->prefetchDataset(900000, 2048));
  // A hang guard only: the loop ends as soon as the build reports itself finished.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = solver->prefetchStatus();
    if (status && status->finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto status = solver->prefetchStatus();
  ASSERT_TRUE(status && status->finished);
  EXPECT_EQ(status->completedElements, 2048);
  EXPECT_TRUE(status->seconds.has_value());
  EXPECT_DOUBLE_EQ(status->progress(), 1.0);
  EXPECT_TRUE(solver->prefetchDataset(900001, 2048));
  solver->cancelPrefetch(true);
  const auto m = solver->datasetWorkMetrics();
  EXPECT_GE(m.prefetchBuildsDiscarded, 1);
  EXPECT_GT(m.prefetchWastedWallSeconds, 0);
}

TEST(SolverPrefetchTest, ForegroundBuildOfAnotherHeightStopsTheBackgroundBuild) {
  ChunkGate gate(2);
  const auto solver = solverWithHeldPrefetch(gate, 1024, 950000, 262144);
  // The foreground build marks the background one cancelled, then waits for it to stop.
  std::thread opener([&] {
    while (solver->prefetchStatus()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.open();
  });
  const auto build = solver->buildDataset(950001, 2048, false);
  opener.join();
  EXPECT_EQ(build.source, DatasetBuildSource::built);
  const auto m = solver->datasetWorkMetrics();
  EXPECT_EQ(m.prefetchBuildsCancelled, 1);
  EXPECT_GT(m.prefetchWastedWallSeconds, 0);
  EXPECT_FALSE(solver->prefetchStatus());
}

TEST(SolverPrefetchTest, RequestingAPrefetchDropsAResumableBuild) {
  auto configuration = smallConfiguration();
  configuration.synchronousBuildChunkElements = 1024;
  configuration.buildPipelineDepth = 1;
  std::atomic<std::size_t> encoded = 0;
  configuration.buildCommandObserver = [&encoded](const std::string&) { ++encoded; };
  const auto solver = makeSolver(configuration);
  EXPECT_THROW(solver->buildDataset(614400, 8192, true, [&] { return encoded < 3; }),
               MetalSolverError);
  solver->prefetchDataset(614500, 1024);
  solver->cancelPrefetch(true);
  solver->buildDataset(614400, 8192, true);
  EXPECT_EQ(solver->datasetWorkMetrics().coldBuildsResumed, 0);
}

TEST(SolverPrefetchTest, ReleasingTheSolverStopsItsBackgroundBuildWithinOneChunk) {
  ChunkGate gate(3);
  // 128 chunks; the worker is held encoding the third.
  auto solver = solverWithHeldPrefetch(gate, 2048, 990000, 262144);
  const std::weak_ptr<MetalAutolykosSolver> weak = solver;
  solver.reset();
  gate.open();
  // The worker lets go after that chunk; nothing else owns the solver. A hang guard only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(weak.expired());
  // A dead solver encodes nothing more.
  EXPECT_EQ(gate.count(), 3u);
}

TEST(SolverSearchTest, ReleasedAfterASearchTheSolverEndsOnTheReleasingThread) {
  for (int round = 0; round < 12; ++round) {
    auto solver = makeSolver();
    solver->buildDataset(614400, 1024, false);
    solver->search(kMessage, UInt256::max(), 0, 16, std::nullopt);
    const std::weak_ptr<MetalAutolykosSolver> weak = solver;
    solver.reset();
    // No completion handler may still hold it: it must not end on a driver thread.
    ASSERT_TRUE(weak.expired()) << "round " << round;
  }
}

TEST(SolverSetupTest, PipelinesAreCappedAtTheConfiguredSizes) {
  auto configuration = smallConfiguration();
  configuration.searchThreadgroupSize = 64;
  configuration.datasetThreadgroupSize = 32;
  const auto capped = makeSolver(configuration);
  const auto wide = makeSolver();
  EXPECT_LE(*capped->info().searchPipelineMaxThreads, 64);
  EXPECT_LE(*capped->info().buildPipelineMaxThreads, 32);
  EXPECT_GT(*wide->info().searchPipelineMaxThreads, 64);
  EXPECT_GT(*wide->info().buildPipelineMaxThreads, 32);
  // Capped pipelines still give the reference results.
  capped->buildDataset(614400, 2048, false);
  expectReferenceElements(*capped, 614400, 2048);
}

// A table larger than the largest buffer is held in several; every element and candidate
// stays the same, including those at the split points.
TEST(SolverSplitDatasetTest, SmallTableInThreeBuffersMatchesTheReference) {
  const std::int64_t n = 5000;
  const std::int64_t height = 614400;
  auto configuration = smallConfiguration();
  configuration.maxBufferBytesForTesting = 32 * 2048 + 31;  // 2048 elements a buffer
  configuration.synchronousBuildChunkElements = 1500;       // chunks cross the splits
  configuration.prefetchBuildChunkElements = 700;
  const auto split = makeSolver(configuration);
  const auto spec = split->datasetSpec(height, n);
  EXPECT_EQ(spec.bufferShift, 11u);
  EXPECT_EQ(spec.bufferCount, 3);

  const auto whole = makeSolver();
  whole->buildDataset(height, n, false);
  std::vector<std::int64_t> all(n);
  for (std::int64_t i = 0; i < n; ++i) all[i] = i;
  const auto table = whole->datasetElements(all);
  for (const std::int64_t i : {0, 2047, 2048, 4095, 4096, 4999}) {
    ASSERT_EQ(table[static_cast<std::size_t>(i)], AutolykosV2::datasetElement(i, height)) << i;
  }

  UInt256 quarter;
  quarter.setLimbs({0x40000000, 0, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint64_t> expected;
  for (std::uint64_t nonce = 0; nonce < 600; ++nonce) {
    if (hitFromTable(table, kMessage, nonce).hit < quarter) expected.push_back(nonce);
  }
  ASSERT_FALSE(expected.empty());
  // Built in the foreground, then adopted from a background build.
  split->buildDataset(height, n, false);
  EXPECT_EQ(split->datasetElements(all), table);
  EXPECT_EQ(split->search(kMessage, quarter, 0, 600, std::nullopt).candidates, expected);
  ASSERT_TRUE(split->prefetchDataset(height + 1, n));
  EXPECT_EQ(split->buildDataset(height + 1, n, false).source, DatasetBuildSource::prefetched);
  expectReferenceElements(*split, height + 1, n);
  for (const std::int64_t i : {2047, 2048, 4095, 4096}) {
    const std::int64_t at[] = {i};
    EXPECT_EQ(split->datasetElements(at)[0], AutolykosV2::datasetElement(i, height + 1)) << i;
  }
}

// A layout the kernels cannot serve is refused before any build command, naming the
// device's limit and the table size.
TEST(SolverSplitDatasetTest, LayoutsTheKernelsCannotServeAreRefusedBeforeAnyWork) {
  struct Case {
    int lanes;
    std::uint64_t maxBufferBytes;
    std::int64_t tableSize;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {8, 32 * 1024, 8192, ""},
      {8, 32 * 1024, 8193,
       "Autolykos dataset of 8193 elements needs 9 buffers under the device's largest buffer "
       "of 32768 bytes; the kernels support at most 8"},
      {1, 31, 2,
       "Autolykos dataset of 2 elements cannot be split: the device's largest buffer of 31 "
       "bytes is below one element group of 32 bytes"},
      {8, 32 * 8 - 1, 100,
       "Autolykos dataset of 100 elements cannot be split: the device's largest buffer of 255 "
       "bytes is below one element group of 256 bytes"},
      {8, 32 * 8 - 1, 7, ""},  // fits in the one buffer
      {8, 32 * 8, 64, ""},     // eight buffers of one group each
  };
  for (const auto& c : cases) {
    std::atomic<int> commands = 0;
    auto configuration = smallConfiguration();
    configuration.lanes = c.lanes;
    configuration.maxBufferBytesForTesting = c.maxBufferBytes;
    configuration.buildCommandObserver = [&](const std::string&) { ++commands; };
    const auto solver = makeSolver(configuration);
    SCOPED_TRACE(c.tableSize);
    if (c.message.empty()) {
      EXPECT_NO_THROW(solver->datasetSpec(1, c.tableSize));
      continue;
    }
    EXPECT_EQ(errorOf([&] { solver->datasetSpec(1, c.tableSize); }), c.message);
    try {
      solver->buildDataset(1, c.tableSize, false);
      ADD_FAILURE() << "built";
    } catch (const MetalSolverError& error) {
      EXPECT_EQ(error.kind(), MetalSolverError::Kind::datasetLayout);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(errorOf([&] { solver->prefetchDataset(2, c.tableSize); }), c.message);
    EXPECT_EQ(commands.load(), 0);
  }
}

// The reference table of the layout tests, computed on the CPU once.
const std::vector<UInt256>& layoutTable(std::int64_t height, std::int64_t n) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::vector<UInt256>> tables;
  auto& table = tables[{height, n}];
  if (table.empty()) {
    for (std::int64_t i = 0; i < n; ++i) table.push_back(AutolykosV2::datasetElement(i, height));
  }
  return table;
}

// Each program variant (one buffer, and a table forced into two and eight buffers, the last
// one short) finds exactly the candidates of the CPU reference, at both lane widths.
class SolverLayoutTest : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SolverLayoutTest, CandidatesEqualTheReference) {
  const auto [lanes, buffers] = GetParam();
  constexpr std::int64_t kTable = 3900, kHeight = 614400, kCount = 500;
  constexpr std::uint64_t kBase = (1ULL << 40) + 3;
  auto configuration = smallConfiguration();
  configuration.lanes = lanes;
  if (buffers == 2) configuration.maxBufferBytesForTesting = 32 * 2048;
  if (buffers == 8) configuration.maxBufferBytesForTesting = 32 * 512 + 31;
  const auto solver = makeSolver(configuration);
  const auto spec = solver->datasetSpec(kHeight, kTable);
  ASSERT_EQ(spec.bufferCount, buffers);
  solver->buildDataset(kHeight, kTable, false);
  EXPECT_EQ(solver->splitSearchProgramsBuilt(), buffers > 1 ? 1u : 0u);

  const auto& table = layoutTable(kHeight, kTable);
  std::vector<std::pair<UInt256, std::uint64_t>> hits;
  for (std::uint64_t nonce = kBase; nonce < kBase + kCount; ++nonce) {
    hits.emplace_back(hitFromTable(table, kMessage, nonce).hit, nonce);
  }
  std::sort(hits.begin(), hits.end());
  // The target equals the 80th smallest hit: exactly the 79 below it qualify.
  const UInt256 target = hits[79].first;
  std::vector<std::uint64_t> expected;
  for (const auto& [hit, nonce] : hits) {
    if (hit < target) expected.push_back(nonce);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(solver->search(kMessage, target, kBase, kCount, std::nullopt).candidates, expected);
}

INSTANTIATE_TEST_SUITE_P(LanesAndBuffers, SolverLayoutTest,
                         testing::Combine(testing::Values(1, 8), testing::Values(1, 2, 8)),
                         [](const auto& info) {
                           return "lanes" + std::to_string(std::get<0>(info.param)) + "_buffers" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A layout's search program is built once: a new height or table of the same layout reuses
// it, and only a new layout builds another.
TEST(SolverSplitDatasetTest, SearchProgramsAreBuiltOncePerLayout) {
  auto configuration = smallConfiguration();
  configuration.maxBufferBytesForTesting = 32 * 256;  // 256 elements a buffer
  const auto solver = makeSolver(configuration);
  struct Step {
    std::int64_t height, tableSize;
    std::size_t programs;  // split programs built after the step
  };
  // Two and eight buffers: the layouts of the tests above, whose programs PoCL has cached.
  const Step steps[] = {{614400, 500, 1}, {614401, 500, 1},  {614402, 400, 1},
                        {614403, 200, 1}, {614404, 2000, 2}, {614405, 450, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.height);
    solver->buildDataset(step.height, step.tableSize, false);
    EXPECT_EQ(solver->splitSearchProgramsBuilt(), step.programs);
    // The search reads every buffer of the layout.
    const auto& table = layoutTable(step.height, step.tableSize);
    UInt256 half;
    half.setLimbs({0x80000000, 0, 0, 0, 0, 0, 0, 0});
    std::vector<std::uint64_t> expected;
    for (std::uint64_t nonce = 0; nonce < 64; ++nonce) {
      if (hitFromTable(table, kMessage, nonce).hit < half) expected.push_back(nonce);
    }
    EXPECT_EQ(solver->search(kMessage, half, 0, 64, std::nullopt).candidates, expected);
  }
}

// Mainnet's table at height 1,900,000 (about 7.6 GB) under a 2 GiB buffer limit: four
// buffers of 2^26 elements. Only the elements around each split are built and compared, so
// the untouched rest of the buffers costs no memory.
TEST(SolverSplitDatasetTest, MainnetTableSplitAtTwoGiBKeepsElementsAroundEachSplit) {
  // Kernel work at lane width 8 on gigabyte buffers: sanitizers see none of it.
  if (!VANTORICK_HEAVY_GPU_CASES) GTEST_SKIP() << "a heavy GPU case: runs in the Release build";
  constexpr std::int64_t kHeight = 1900000;
  auto configuration = smallConfiguration();
  configuration.maxBufferBytesForTesting = 2ULL << 30;
  const auto solver = makeSolver(configuration);
  if (solver->info().maxBufferBytes < (2ULL << 30)) GTEST_SKIP() << "device buffers below 2 GiB";
  const auto spec = solver->datasetSpec(kHeight, std::nullopt);
  ASSERT_EQ(spec.tableSize, AutolykosV2::calcN(2, kHeight));
  ASSERT_GT(spec.bytes, 7ULL << 30);
  ASSERT_EQ(spec.bufferShift, 26u);
  ASSERT_EQ(spec.bufferCount, 4);

  auto& gpu = testing_support::GpuHarness::forLanes(8);
  std::vector<std::shared_ptr<gpu::Buffer>> buffers;
  for (std::int64_t b = 0; b < spec.bufferCount; ++b) {
    buffers.push_back(gpu.context->makeBuffer(
        32 * static_cast<std::uint64_t>(spec.bufferEnd(b) - spec.bufferFirst(b)),
        gpu::Storage::deviceOnly));
  }
  DatasetBuildKernel kernel(*gpu.context, DatasetKernel::u32PairInlineM);
  constexpr std::int64_t kAround = 40;
  for (std::int64_t b = 1; b < spec.bufferCount; ++b) {
    const std::int64_t splitAt = spec.bufferFirst(b);
    // One range across the split, built with the solver's rule: one dispatch per buffer.
    struct Range {
      std::int64_t from, to, buffer;
    };
    for (const Range range :
         {Range{splitAt - kAround, splitAt, b - 1}, Range{splitAt, splitAt + kAround, b}}) {
      const auto from = range.from, to = range.to, buffer = range.buffer;
      gpu.run([&](gpu::CommandBuffer& c) {
        kernel.encode(c, *buffers[static_cast<std::size_t>(buffer)], kHeight,
                      static_cast<std::uint32_t>(spec.tableSize), static_cast<std::uint32_t>(from),
                      *gpu.constantM, gpu.noAbort->buffer(), static_cast<std::uint64_t>(to - from),
                      64, static_cast<std::uint32_t>(spec.bufferFirst(buffer)));
      });
      const auto elements =
          gpu.readElements(*buffers[static_cast<std::size_t>(buffer)],
                           static_cast<std::uint64_t>(from - spec.bufferFirst(buffer)),
                           static_cast<std::uint64_t>(to - from));
      for (std::int64_t i = from; i < to; ++i) {
        ASSERT_EQ(elements[static_cast<std::size_t>(i - from)],
                  AutolykosV2::datasetElement(i, kHeight))
            << "element " << i;
      }
    }
  }
  // The last element of the table, at the end of the short last buffer.
  const std::int64_t last = spec.tableSize - 1;
  const std::int64_t b = spec.bufferOf(last);
  ASSERT_EQ(b, 3);
  gpu.run([&](gpu::CommandBuffer& c) {
    kernel.encode(c, *buffers[3], kHeight, static_cast<std::uint32_t>(spec.tableSize),
                  static_cast<std::uint32_t>(last), *gpu.constantM, gpu.noAbort->buffer(), 1, 64,
                  static_cast<std::uint32_t>(spec.bufferFirst(3)));
  });
  EXPECT_EQ(
      gpu.readElements(*buffers[3], static_cast<std::uint64_t>(last - spec.bufferFirst(3)), 1)[0],
      AutolykosV2::datasetElement(last, kHeight));
}

// The dataset elements one nonce reads: its first element and the 32 the seed selects.
std::set<std::int64_t> elementsRead(std::uint64_t nonce, std::int64_t height, std::int64_t n) {
  Bytes input = kMessage;
  const Bytes nb = testing_support::nonceBytes(nonce);
  input.insert(input.end(), nb.begin(), nb.end());
  const auto h = Blake2b256::hash(input);
  std::uint64_t tail = 0;
  for (int i = 24; i < 32; ++i) tail = tail << 8 | h[i];
  const auto first = static_cast<std::int64_t>(tail % static_cast<std::uint64_t>(n));
  const auto element = AutolykosV2::datasetElement(first, height).bigEndianBytes();
  Bytes seed(element.begin() + 1, element.end());
  seed.insert(seed.end(), input.begin(), input.end());
  std::set<std::int64_t> read{first};
  for (const auto index : AutolykosV2::indexes(seed, n)) read.insert(index);
  return read;
}

// A search at mainnet size: height 1,280,000 has 2^26.99 elements (4.3 GB), searched in one
// buffer and in eight of 2^24 elements. Only the elements the chosen nonces read are built,
// so the untouched rest of the buffers costs no memory; the candidates equal those of the
// CPU reference, which computes every element it needs itself.
TEST(SolverSplitDatasetTest, MainnetSizeSearchInOneAndEightBuffersMatchesTheReference) {
  constexpr std::int64_t kHeight = 1280000;
  constexpr std::uint64_t kBase = 7000000000ULL, kCount = 24;
  const std::int64_t n = AutolykosV2::calcN(2, kHeight);
  ASSERT_GT(n, 1LL << 26);
  ASSERT_LE(n, 1LL << 27);
  auto& gpu = testing_support::GpuHarness::forLanes(8);
  if (gpu.context->device().facts.maxAllocationBytes < 32ULL * static_cast<std::uint64_t>(n)) {
    GTEST_SKIP() << "device buffers below " << 32 * n << " bytes";
  }

  std::set<std::int64_t> needed;
  std::vector<std::pair<UInt256, std::uint64_t>> hits;
  for (std::uint64_t nonce = kBase; nonce < kBase + kCount; ++nonce) {
    needed.merge(elementsRead(nonce, kHeight, n));
    hits.emplace_back(AutolykosV2::hit(kMessage, testing_support::nonceBytes(nonce), kHeight, n),
                      nonce);
  }
  std::sort(hits.begin(), hits.end());
  const UInt256 target = hits[kCount / 2].first;  // exactly the 12 below it qualify
  std::vector<std::uint64_t> expected;
  for (const auto& [hit, nonce] : hits) {
    if (hit < target) expected.push_back(nonce);
  }
  std::sort(expected.begin(), expected.end());

  SearchKernelVariants kernels(*gpu.context, SearchKernel::search, std::nullopt);
  DatasetBuildKernel build(*gpu.context, DatasetKernel::u32PairInlineM);
  for (const std::uint32_t shift : {32u, 24u}) {
    SCOPED_TRACE(shift);
    DatasetSpec spec;
    spec.tableSize = n;
    spec.bufferShift = shift;
    spec.bufferCount = shift == 32 ? 1 : ((n - 1) >> shift) + 1;
    ASSERT_EQ(spec.bufferCount, shift == 32 ? 1 : 8);
    std::vector<std::shared_ptr<gpu::Buffer>> buffers;
    DatasetBuffers dataset{{}, shift};
    for (std::int64_t b = 0; b < spec.bufferCount; ++b) {
      buffers.push_back(gpu.context->makeBuffer(
          32 * static_cast<std::uint64_t>(spec.bufferEnd(b) - spec.bufferFirst(b)),
          gpu::Storage::deviceOnly));
      dataset.buffers.push_back(buffers.back().get());
    }
    gpu.run([&](gpu::CommandBuffer& c) {
      for (const auto index : needed) {
        const auto b = spec.bufferOf(index);
        build.encode(c, *buffers[static_cast<std::size_t>(b)], kHeight,
                     static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(index),
                     *gpu.constantM, gpu.noAbort->buffer(), 1, 64,
                     static_cast<std::uint32_t>(spec.bufferFirst(b)));
      }
    });
    auto& kernel = kernels.forBuffers(static_cast<std::size_t>(spec.bufferCount));
    const auto outcome = gpu.search(kernel, dataset, UInt256::fromBigEndian(kMessage).limbs(),
                                    target, kBase, static_cast<std::uint32_t>(n), kCount);
    std::vector<std::uint64_t> found(outcome.nonces);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace vantorick
