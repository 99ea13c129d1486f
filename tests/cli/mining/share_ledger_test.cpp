/*
 * Follows shares through the ledger from the start of a send to their one final outcome, and
 * compares the statistics, the event log and the callbacks after each step. A send is bracketed by
 * sendStarted and then sent or sendFailed; an answer that comes inside that bracket is kept until
 * the share is known, and one that comes later settles a pending share directly. Shares are told
 * apart by recipient, connection and request id together. LedgerRig wires the ledger to real
 * storage and collects what it reports to its owner.
 */
#include "cli/mining/share_ledger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>
#include <vector>

#include "cli/mining/coordinator_test_support.hpp"

namespace vantorick {
namespace {

using testing::EventLogFile;
using Kind = ShareLedger::Outcome::Kind;
constexpr auto user = MiningRecipient::user;
constexpr auto donation = MiningRecipient::donation;

// A ledger with a real statistics store and event log, and what it told the coordinator.
struct LedgerRig {
  LedgerRig()
      : stats(std::make_shared<StatisticsStore>(MinerMode::mining, "efficiency", std::nullopt,
                                                std::nullopt, std::nullopt)),
        events(std::make_shared<JSONLEventWriter>(log.path(), diagnostics), "session", {"s3cret"}),
        ledger(
            {stats, &events, [this](const std::string& line) { lines.push_back(line); },
             [this](MiningRecipient recipient, bool beyond, bool accepted, std::string_view kind) {
               // The kind arrives as a view, so it is copied into a string that can outlive the
               // callback.
               judged.emplace_back(recipient, beyond, accepted, std::string(kind));
             }}) {}

  // Sent and answered after submit returned.
  void sendAndAnswer(const ShareKey& key, const ShareLedger::Outcome& outcome,
                     bool beyondJobTarget = false) {
    ledger.sendStarted(key.recipient);
    // The values after the flag are device 2, nonce 0x0102 and pool index 0; the outcome test
    // looks for them again in the record. The final true means that the session is still running.
    ledger.sent(key, {beyondJobTarget, 2, 0x0102, 0}, true);
    EXPECT_TRUE(ledger.answerArrived(key, outcome));
  }
  ShareStatistics shares() const { return stats->snapshot().shares; }
  void expectIdentity() const {
    const auto s = shares();
    // Every found share is in exactly one of these states, so a share counted twice or lost on the
    // way breaks the sum.
    EXPECT_EQ(s.found, s.accepted + s.rejected + s.stale + s.unanswered + s.pending);
  }

  EventLogFile log;
  std::ostringstream diagnostics;
  std::shared_ptr<StatisticsStore> stats;
  SessionEvents events;
  std::vector<std::string> lines;
  std::vector<std::tuple<MiningRecipient, bool, bool, std::string>> judged;
  // Declared last because its constructor takes stats, the address of events and callbacks that
  // fill lines and judged. Members are built in declaration order and destroyed in reverse, so all
  // of these outlive the ledger.
  ShareLedger ledger;
};

// Each outcome: its counter, its record and what the difficulty rule hears of it.
TEST(ShareLedger, EachOutcomeIsCountedRecordedAndJudgedOnce) {
  // The outcome holds the kind, the recorded reason, the pool's own words and the error code. The
  // last column is false for stale and unanswered shares, since neither tells whether the
  // difficulty was met.
  const struct {
    ShareLedger::Outcome outcome;
    const char* type;
    std::int64_t ShareStatistics::*counter;
    bool judged;
  } cases[] = {
      {{Kind::accepted, {}, {}, {}}, "share_accepted", &ShareStatistics::accepted, true},
      {{Kind::rejected, "pool rejected share (code 23)", "low diff s3cret", 23},
       "share_rejected",
       &ShareStatistics::rejected,
       true},
      {{Kind::stale, "job not found", {}, 21}, "share_stale", &ShareStatistics::stale, false},
      {{Kind::unanswered, {}, {}, {}}, "share_unanswered", &ShareStatistics::unanswered, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LedgerRig rig;
    rig.sendAndAnswer({user, 3, 41}, c.outcome, /*beyondJobTarget=*/true);
    EXPECT_EQ(rig.shares().*c.counter, 1);
    EXPECT_EQ(rig.shares().pending, 0);
    rig.expectIdentity();
    const auto records = rig.log.recordsOfType(c.type);
    ASSERT_EQ(records.size(), 1u);
    const auto fields = records[0]["fields"];
    EXPECT_EQ(fields["request_id"], "41");
    EXPECT_EQ(fields["nonce"], "0000000000000102");
    EXPECT_EQ(fields["device"], "2");
    // The pool index 0 given at the send is recorded counting from one.
    EXPECT_EQ(fields["pool"], "1");
    EXPECT_EQ(fields["mining_recipient"], "user");
    EXPECT_EQ(rig.judged.size(), c.judged ? 1u : 0u);
    // Nothing is settled twice.
    EXPECT_FALSE(rig.ledger.answerArrived({user, 3, 41}, c.outcome));
    EXPECT_EQ(rig.log.recordsOfType(c.type).size(), 1u);
  }
}

TEST(ShareLedger, AUserRejectionIsExplainedRedactedAndSaid) {
  LedgerRig rig;
  rig.sendAndAnswer({user, 0, 5}, {Kind::rejected, "pool rejected share", "low diff s3cret", 23},
                    true);
  // The same rejection for the donation pool, with the beyond-target flag left at false, shows
  // which effects are kept for the user's pool.
  rig.sendAndAnswer({donation, 0, 6}, {Kind::rejected, "pool rejected share", "low diff", 23});
  const auto fields = rig.log.recordsOfType("share_rejected")[0]["fields"];
  EXPECT_EQ(fields["reason_kind"], "low_difficulty");
  EXPECT_EQ(fields["pool_reason"], "low diff [redacted]");
  EXPECT_FALSE(rig.log.recordsOfType("share_rejected")[1]["fields"].contains("reason_kind"));
  ASSERT_EQ(rig.lines.size(), 1u);  // the donation pool's rejection is not the operator's
  EXPECT_EQ(rig.lines[0], "pool: share 5 rejected: low diff [redacted]");
  // One, although two shares were rejected: the donation pool's rejection is left out of the count
  // by reason.
  EXPECT_EQ(rig.stats->snapshot().sharesRejectedByReason.at("low_difficulty"), 1);
  ASSERT_EQ(rig.judged.size(), 2u);
  EXPECT_EQ(rig.judged[0], std::make_tuple(user, true, false, std::string("low_difficulty")));
  // The difficulty rule still hears of the donation rejection with its kind, though the event
  // record leaves that kind out.
  EXPECT_EQ(rig.judged[1], std::make_tuple(donation, false, false, std::string("low_difficulty")));
}

// The pool answers before submit returns the id: the answer settles the share when it is sent,
// unless the session is over; with no send under way, an answer is stray and forgotten.
TEST(ShareLedger, AnswersFasterThanTheSendSettleTheirShareOnly) {
  LedgerRig rig;
  rig.ledger.sendStarted(user);
  // False means that no pending share was settled. The answer is kept all the same, because a send
  // for this recipient is under way.
  EXPECT_FALSE(rig.ledger.answerArrived({user, 0, 1}, {Kind::accepted, {}, {}, {}}));
  EXPECT_FALSE(rig.ledger.answerArrived({user, 1, 2}, {Kind::accepted, {}, {}, {}}));
  rig.ledger.sent({user, 0, 1}, {}, true);
  EXPECT_EQ(rig.shares().accepted, 1);
  EXPECT_FALSE(rig.ledger.awaitsAnswers());
  // The answer for another connection's id 2 went with the last send.
  EXPECT_FALSE(rig.ledger.answerArrived({user, 0, 3}, {Kind::accepted, {}, {}, {}}));
  rig.ledger.sendStarted(user);
  // Still waiting after this send: the early answer for this key was dropped when the first send
  // closed, so it cannot settle a share sent later.
  rig.ledger.sent({user, 1, 2}, {}, true);
  EXPECT_TRUE(rig.ledger.awaitsAnswers());
  rig.ledger.sendStarted(user);
  rig.ledger.sent({user, 0, 3}, {}, true);
  EXPECT_EQ(rig.shares().accepted, 1);
  EXPECT_EQ(rig.shares().pending, 2);
  rig.expectIdentity();
  // Over: an early answer is no longer recorded.
  rig.ledger.sendStarted(user);
  rig.ledger.answerArrived({user, 0, 4}, {Kind::accepted, {}, {}, {}});
  // The false says that the session is over, so the early answer kept just above is not applied
  // and the accepted count stays at one.
  rig.ledger.sent({user, 0, 4}, {}, false);
  EXPECT_EQ(rig.shares().accepted, 1);
  EXPECT_EQ(rig.log.recordsOfType("share_accepted").size(), 1u);
}

// A failed send ends its window too; each recipient has its own.
TEST(ShareLedger, EachRecipientKeepsEarlyAnswersForItsOwnSends) {
  LedgerRig rig;
  rig.ledger.sendStarted(user);
  // Only the user has a send open here, so this answer for the donation recipient has no window to
  // be kept in.
  EXPECT_FALSE(rig.ledger.answerArrived({donation, 0, 1}, {Kind::accepted, {}, {}, {}}));
  rig.ledger.sendStarted(donation);
  rig.ledger.answerArrived({donation, 0, 1}, {Kind::accepted, {}, {}, {}});
  // Closes the user's window alone; the donation answer kept above survives and settles its share
  // in the next step.
  rig.ledger.sendFailed(user);
  rig.ledger.sent({donation, 0, 1}, {}, true);
  EXPECT_EQ(rig.shares().accepted, 1);
  rig.ledger.sendStarted(user);
  rig.ledger.answerArrived({user, 0, 9}, {Kind::accepted, {}, {}, {}});
  rig.ledger.sendFailed(user);
  rig.ledger.sendStarted(user);
  rig.ledger.sent({user, 0, 9}, {}, true);
  EXPECT_TRUE(rig.ledger.awaitsAnswers());  // the answer before the failed send was dropped
}

TEST(ShareLedger, AbandoningLeavesTheOtherRecipientsSharesWaiting) {
  LedgerRig rig;
  // All three shares use request id 1, so they stay separate only through the recipient and the
  // connection in the key.
  for (const auto& key : {ShareKey{user, 0, 1}, ShareKey{user, 1, 1}, ShareKey{donation, 0, 1}}) {
    rig.ledger.sendStarted(key.recipient);
    rig.ledger.sent(key, {}, true);
  }
  rig.ledger.abandon(user);
  EXPECT_EQ(rig.shares().unanswered, 2);
  EXPECT_TRUE(rig.ledger.awaitsAnswers());
  // With no recipient given, whatever is still pending is given up, which takes the count from two
  // to three.
  rig.ledger.abandon(std::nullopt);
  EXPECT_EQ(rig.shares().unanswered, 3);
  EXPECT_FALSE(rig.ledger.awaitsAnswers());
  rig.expectIdentity();
  EXPECT_TRUE(rig.judged.empty());
}

TEST(ShareLedger, AShareNeverSentIsFoundAndStale) {
  LedgerRig rig;
  // No sendStarted comes before this call: the share is counted as found and stale in one step and
  // is never pending, so the identity holds at once.
  rig.ledger.recordUnsent(user, 1, "job s3cret", 0xff, "job replaced");
  EXPECT_EQ(rig.shares().found, 1);
  EXPECT_EQ(rig.shares().stale, 1);
  rig.expectIdentity();
  const auto fields = rig.log.recordsOfType("share_stale").at(0)["fields"];
  EXPECT_EQ(fields["id"], "job [redacted]");
  EXPECT_EQ(fields["nonce"], "00000000000000ff");
  EXPECT_EQ(fields["reason"], "job replaced");
  EXPECT_EQ(fields["device"], "1");
}

}  // namespace
}  // namespace vantorick
