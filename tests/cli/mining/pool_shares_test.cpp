// Shares as real pools count them, against the test pool on loopback: difficulty dialects,
// re-sent jobs, jobs kept by clean_jobs false, ended connections and the pool's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cli/mining/loop_rig.hpp"
#include "core/pow/autolykos.hpp"

namespace vantorick {
namespace {

using testing::kGuardSeconds;
using testing::kTableSize;
using testing::LoopOptions;
using testing::LoopRig;
using testing::powerOfTwo;
using testpool::Misbehaviour;

void expectIdentity(const ShareStatistics& s) {
  EXPECT_EQ(s.found, s.accepted + s.rejected + s.stale + s.unanswered + s.pending)
      << "found " << s.found << " accepted " << s.accepted << " rejected " << s.rejected
      << " stale " << s.stale << " unanswered " << s.unanswered << " pending " << s.pending;
}

// Both dialects at D = 2 and D = 0.5: every share is accepted, and every hit below the pool's
// b x D in the nonces searched was found (the walk starts at offset 0 and is contiguous; the
// batches a stop drops are left out).
TEST(PoolShares, BothDifficultyDialectsLoseNoShare) {
  for (const bool multiply : {true, false}) {
    for (const double difficulty : {2.0, 0.5}) {
      SCOPED_TRACE(::testing::Message() << (multiply ? "b and D apart" : "b x D in the notify")
                                        << ", D = " << difficulty);
      LoopOptions options;
      options.target = powerOfTwo(248);  // about one hit per 256 nonces at D = 1
      options.difficulty = difficulty;
      options.multiplyDifficulty = multiply;
      options.batchNonces = 2048;
      LoopRig rig(options);
      ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.accepted >= 4; }, kGuardSeconds));
      rig.finish();
      ASSERT_TRUE(rig.failure.empty()) << rig.failure;
      EXPECT_EQ(rig.pool->statistics().rejected, 0u);
      const auto snapshot = rig.stats->snapshot();
      expectIdentity(snapshot.shares);
      EXPECT_EQ(snapshot.shares.pending, 0);
      // The hits the CPU reference finds in the searched range, against the pool's target.
      const auto nonces = rig.submittedNonces();
      ASSERT_FALSE(nonces.empty());
      const std::uint64_t base = nonces.front() & ~0xffffffffULL;
      const auto job = rig.pool->currentJob();
      const UInt256 poolTarget = rig.pool->shareTarget();
      // The stop drops the batches still queued, the walk's last (at most the pipeline's depth
      // of 2): every batch before them was searched whole.
      const auto enqueued = (snapshot.nonces + static_cast<std::uint64_t>(
                                                   rig.solver->searchAbortCounts().skippedNonces)) /
                            static_cast<std::uint64_t>(options.batchNonces);
      const std::uint64_t whole =
          enqueued > 2 ? (enqueued - 2) * static_cast<std::uint64_t>(options.batchNonces) : 0;
      std::set<std::uint64_t> found;  // offsets of the shares found in that range
      for (const auto nonce : nonces) {
        if (nonce - base < whole) found.insert(nonce - base);
      }
      for (const auto& record : rig.log.recordsOfType("share_stale")) {
        const auto nonce = std::stoull(record["fields"]["nonce"].get<std::string>(), nullptr, 16);
        if (nonce - base < whole) found.insert(nonce - base);
      }
      std::int64_t hits = 0;
      for (std::uint64_t k = 0; k < whole; ++k) {
        std::array<std::uint8_t, 8> bytes{};
        for (int i = 0; i < 8; ++i)
          bytes[i] = static_cast<std::uint8_t>((base | k) >> (56 - 8 * i));
        if (AutolykosV2::hit(job.message, bytes, job.height, kTableSize) < poolTarget) {
          ++hits;
          EXPECT_TRUE(found.count(k)) << "hit at offset " << k << " not found";
        }
      }
      EXPECT_EQ(static_cast<std::int64_t>(found.size()), hits);
      EXPECT_GT(hits, 0);
      EXPECT_EQ(snapshot.job.poolTargetHex.has_value(), true);
    }
  }
}

TEST(PoolShares, APoolCheckingItsTargetAloneEndsTheMultiplyingAfterThreeRejections) {
  LoopOptions options;
  options.target = powerOfTwo(246);
  options.difficulty = 16;  // announced, never applied by this pool
  options.misbehaviours = {Misbehaviour::informationalDifficulty};
  options.batchNonces = 4096;
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("pool_difficulty_ignored", 1));
  const auto acceptedThen = rig.pool->statistics().accepted;
  ASSERT_TRUE(rig.pool->waitFor(
      [acceptedThen](const auto& s) { return s.accepted >= acceptedThen + 3; }, kGuardSeconds));
  rig.finish();
  EXPECT_EQ(rig.count("pool_difficulty_ignored"), 1u);
  const auto codes = rig.pool->statistics().rejectionCodes;
  EXPECT_GE(codes.size(), 3u);
  for (const int code : codes) EXPECT_EQ(code, 23);
  EXPECT_GE(rig.stats->snapshot().sharesRejectedByReason.at("low_difficulty"), 3);
  expectIdentity(rig.stats->snapshot().shares);
}

// A pool that re-sends its job (a new id, the same message) every fraction of a second: the
// walk goes on where it stopped, so no nonce is sent twice.
TEST(PoolShares, ReSentJobsGiveNoDuplicate) {
  LoopOptions options;
  options.target = powerOfTwo(250);
  options.resendIntervalSeconds = 0.2;
  options.batchNonces = 4096;
  LoopRig rig(options);
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.resent >= 5 && s.accepted >= 40; },
                                kGuardSeconds));
  ASSERT_TRUE(rig.waitForCount("job_received", 6));
  rig.finish();
  const auto nonces = rig.submittedNonces();
  EXPECT_EQ(std::set<std::uint64_t>(nonces.begin(), nonces.end()).size(), nonces.size());
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
}

// New jobs with clean_jobs false: shares still found for the job before are sent with its id.
TEST(PoolShares, CleanJobsFalseKeepsSharesOfThePreviousJob) {
  LoopOptions options;
  options.target = powerOfTwo(250);
  options.cleanJobs = false;
  options.batchNonces = 8192;
  LoopRig rig(options);
  for (int i = 0; i < 4; ++i) {
    const auto before = rig.pool->statistics().accepted;
    ASSERT_TRUE(rig.pool->waitFor([before](const auto& s) { return s.accepted > before + 4; },
                                  kGuardSeconds));
    rig.pool->announceJob();
  }
  ASSERT_TRUE(rig.waitForCount("job_received", 5));
  rig.finish();
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
  const auto snapshot = rig.stats->snapshot();
  // Only the final stop can leave a share unsent.
  EXPECT_EQ(snapshot.shares.stale, static_cast<std::int64_t>(rig.count("share_stale")));
  for (const auto& stale : rig.log.recordsOfType("share_stale")) {
    EXPECT_EQ(stale["fields"]["reason"], "stopped");
  }
  expectIdentity(snapshot.shares);
}

// The pool goes away with answers held back: every share sent is counted unanswered, and the
// pending list is empty again.
TEST(PoolShares, SharesInFlightWhenThePoolDropsAreCountedUnanswered) {
  LoopOptions options;
  options.target = powerOfTwo(250);
  options.misbehaviours = {Misbehaviour::ignoreShares};
  options.batchNonces = 4096;
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForShares([](const auto& s) { return s.pending >= 5; }));
  rig.pool->closeAll();
  ASSERT_TRUE(rig.waitForCount("pool_disconnected", 1));
  ASSERT_TRUE(rig.waitForCount("share_unanswered", 5));
  const auto during = rig.stats->snapshot().shares;
  expectIdentity(during);
  rig.finish();
  const auto after = rig.stats->snapshot().shares;
  expectIdentity(after);
  EXPECT_EQ(after.pending, 0);
  EXPECT_EQ(after.accepted, 0);
  EXPECT_EQ(after.unanswered, after.submitted);
  EXPECT_EQ(static_cast<std::int64_t>(rig.count("share_unanswered")), after.unanswered);
}

// A 6-byte extranonce1 leaves 2^16 nonces: used up, said loudly, and fresh work asked for on a
// new connection.
TEST(PoolShares, AnExhaustedJobIsReportedAndFreshWorkAskedFor) {
  LoopOptions options;
  options.extraNonce1Size = 6;
  options.target = powerOfTwo(244);  // about one share per 4096 nonces
  options.batchNonces = 8192;
  options.exhaustedRefreshSeconds = 0.5;
  LoopRig rig(options);
  ASSERT_TRUE(rig.waitForCount("job_exhausted", 1));
  ASSERT_TRUE(rig.waitForCount("pool_refresh", 1));
  ASSERT_TRUE(rig.pool->waitFor([](const auto& s) { return s.connections >= 2; }, kGuardSeconds));
  ASSERT_TRUE(rig.waitForCount("job_received", 2));
  rig.finish();
  const auto exhausted = rig.log.recordsOfType("job_exhausted").front()["fields"];
  EXPECT_EQ(exhausted["nonces"], std::to_string(1 << 16));
  std::lock_guard lock(rig.warningsMutex);
  ASSERT_FALSE(rig.warnings.empty());
  EXPECT_NE(rig.warnings.front().find("is used up"), std::string::npos) << rig.warnings.front();
  EXPECT_EQ(rig.pool->statistics().rejected, 0u);
}

// The pool's other messages, each in a session of its own.
TEST(PoolShares, PoolMessagesARigMeets) {
  const struct {
    Misbehaviour misbehaviour;
    const char* noticeKind;  // nullptr: no notice expected
    std::size_t connections;
  } cases[] = {
      {Misbehaviour::sendShowMessage, "pool_message", 1},
      {Misbehaviour::strayReply, "stray_reply", 1},
      {Misbehaviour::sendSetExtranonce, nullptr, 1},
      {Misbehaviour::sendReconnect, "reconnect", 2},
      {Misbehaviour::sendReconnectElsewhere, "reconnect_refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.misbehaviour));
    LoopOptions options;
    options.target = powerOfTwo(248);
    options.misbehaviours = {c.misbehaviour};
    options.batchNonces = 4096;
    LoopRig rig(options);
    ASSERT_TRUE(rig.pool->waitFor(
        [&c](const auto& s) { return s.accepted >= 3 && s.connections >= c.connections; },
        kGuardSeconds));
    rig.finish();
    EXPECT_EQ(rig.pool->statistics().rejected, 0u);
    const auto notices = rig.log.recordsOfType("pool_notice");
    if (c.noticeKind != nullptr) {
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices.front()["fields"]["kind"], c.noticeKind);
    }
    for (const auto& notice : notices) {
      const std::string text = notice["fields"]["message"];
      EXPECT_LE(text.size(), 203u);
      EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20;
      })) << text;
    }
    if (c.misbehaviour == Misbehaviour::sendSetExtranonce) {
      // The shares of the job after the message carry the new extranonce1.
      const auto nonces = rig.submittedNonces();
      std::set<std::uint64_t> prefixes;
      for (const auto n : nonces) prefixes.insert(n >> 32);
      // The pool's first session has extranonce1 01010203 and moves it to a4a4a7a6.
      EXPECT_TRUE(prefixes.contains(0xa4a4a7a6ULL));
    }
  }
}

}  // namespace
}  // namespace vantorick
