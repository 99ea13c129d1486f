/*
 * Drives a MiningCoordinator with fake pool clients and checks which work it hands out, what it
 * counts and what it writes to the event log. A test builds a Rig, calls startSchedule, feeds pool
 * events through handle and then reads the statistics snapshot, the logged records and the
 * captured operator lines. Time passes only when a test sets the rig's clock, and a timer fires
 * only when the test calls runNext, so a schedule test first sets the clock, then runs the timer,
 * then checks. Real threads appear only where a stop or the end of a session has to meet another
 * caller.
 */
#include "cli/mining/mining_coordinator.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "cli/mining/coordinator_test_support.hpp"
#include "cli/operator_output.hpp"

namespace vantorick {
namespace {

using testing::EventLogFile;
using testing::FakeClient;
using testing::ManualTaskQueue;
constexpr auto user = MiningRecipient::user;
constexpr auto donation = MiningRecipient::donation;

// Jobs built without a height share the same one, so in tests that use the default a second job
// never replaces the first because of its height. The target is the largest value; tests that
// multiply targets use jobWithTarget instead.
ErgoStratumJob job(std::uint64_t generation, std::string id, std::int64_t height = 700000) {
  ErgoStratumJob j;
  j.generation = generation;
  j.id = std::move(id);
  j.height = height;
  j.target = UInt256::max();
  return j;
}

// A coordinator with fake clients, a fake clock and timers that run on request.
struct Rig {
  // The callbacks below capture `this`, so a Rig has to stay where it was built. Its mutex and
  // atomic members already rule out copying and moving it.
  explicit Rig(std::int64_t percent = 0, std::vector<std::string> sensitive = {},
               bool withDonationClient = true, double replyGrace = 60,
               DifficultyRule rule = DifficultyRule::automatic) {
    stats = std::make_shared<StatisticsStore>(MinerMode::mining, "efficiency", std::nullopt,
                                              std::nullopt, std::nullopt);
    writer = std::make_shared<JSONLEventWriter>(log.path(), diagnostics);
    MiningCoordinatorSettings settings;
    // The percentage applies to a cycle of 6000 s, with the donation part at its end. 10 percent
    // gives the user 0 to 5400 s and the donation pool the last 600 s; 50 percent puts the
    // boundary at 3000 s.
    settings.donationSchedule = DonationSchedule(percent, 6000);
    settings.uptime = [this] { return now.load(); };
    settings.sensitiveValues = std::move(sensitive);
    settings.scheduleQueue = queue;
    // Without jitter the reconnect delays are exact, so tests can compare them as 1, 2, 4 and 8 s.
    settings.reconnectJitter = [] { return 0.0; };
    // Bounds how long finishSession waits for answers to shares already sent.
    settings.replyGraceSeconds = replyGrace;
    settings.difficultyRule = rule;
    settings.output = std::make_shared<OperatorOutput>([this](const std::string& line) {
      // The same mutex guards both line lists, because some tests call the coordinator from
      // several threads and a line can then arrive on any of them.
      std::lock_guard lock(warningsMutex);
      warnings.push_back(line);
    });
    settings.console = std::make_shared<ConsoleLines>([this](const std::string& line) {
      std::lock_guard lock(warningsMutex);
      consoleLines.push_back(line);
    });
    coordinator = MiningCoordinator::create(stats, writer, settings);
    // The clients are set after creation but before a test calls startSchedule, which already
    // connects one of them. A null donation client stands for a session that has none.
    coordinator->setClients(userClient, withDonationClient ? donationClient : nullptr);
  }
  // The destructor's body runs before any member is destroyed, so the session ends while the
  // clock, the line lists and the log that the callbacks use still exist. Tests that already
  // finished the session reach this as a further call, which must change nothing.
  ~Rig() { coordinator->finishSession(); }

  // Record types in the order they were logged, so a test can check that one record directly
  // follows another.
  std::vector<std::string> types() const {
    std::vector<std::string> found;
    for (const auto& record : log.records()) found.push_back(record["type"]);
    return found;
  }

  // Members are destroyed from the last to the first. The coordinator is therefore declared last
  // and the log, the lists and the clock it reaches come before it; keep that order when adding
  // members.
  EventLogFile log;
  std::ostringstream diagnostics;
  std::mutex warningsMutex;
  std::vector<std::string> warnings;
  std::vector<std::string> consoleLines;
  // Atomic, so that reading it through the uptime callback on another thread is no data race. It
  // starts at 100 rather than 0 to show that the schedule counts from startSchedule: the first
  // boundary is still 5400 s away, not 5300.
  std::atomic<double> now = 100;
  std::shared_ptr<ManualTaskQueue> queue = std::make_shared<ManualTaskQueue>();
  std::shared_ptr<FakeClient> userClient = std::make_shared<FakeClient>();
  std::shared_ptr<FakeClient> donationClient = std::make_shared<FakeClient>();
  std::shared_ptr<StatisticsStore> stats;
  std::shared_ptr<JSONLEventWriter> writer;
  std::shared_ptr<MiningCoordinator> coordinator;
};

TEST(MiningCoordinator, HandsOutOnlyTheNewestJob) {
  Rig rig;
  rig.coordinator->startSchedule();
  EXPECT_EQ(rig.userClient->connects, 1);
  EXPECT_TRUE(rig.queue->pendingDelays().empty());  // no boundary without donation
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  rig.coordinator->handle(StratumEvent::Job{job(2, "b")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  // Job "b" arrived before anyone asked for work, so "a" is never handed out, although both are
  // logged as received.
  EXPECT_EQ(work->job.id, "b");
  EXPECT_TRUE(rig.coordinator->isCurrent(*work));
  // The fake client's first request id is 10, and the answer below has to carry the same id to
  // settle this share.
  EXPECT_EQ(rig.coordinator->submit(*work, 42), 10);
  rig.coordinator->handle(StratumEvent::ShareResult{10, true, std::nullopt}, user);
  EXPECT_EQ(rig.stats->snapshot().shares.accepted, 1);
  EXPECT_EQ(rig.stats->snapshot().job.id, "b");
  EXPECT_EQ(rig.log.recordsOfType("job_received").size(), 2u);
}

TEST(MiningCoordinator, NextWorkReturnsNoneOnceStopped) {
  Rig rig;
  rig.coordinator->startSchedule();
  // The outer optional tells whether nextWork returned at all, the inner one is what it returned.
  // A plain optional could not tell "never returned" from "returned none".
  std::optional<std::optional<MiningWork>> result;
  std::thread waiter([&] { result = rig.coordinator->nextWork(); });
  // The waiter may or may not be inside nextWork by now. Both orders must end with none, otherwise
  // the join below would hang.
  rig.coordinator->stop();
  waiter.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(rig.coordinator->nextWork());  // and at once afterwards
}

TEST(MiningCoordinator, DonationWindowSwitchesTimesOutAndComesBack) {
  Rig rig(10);
  rig.coordinator->startSchedule();
  // 10 percent of 6000 s is 600 s, so the first boundary lies at 6000 - 600 = 5400 s.
  EXPECT_EQ(rig.queue->pendingDelays(), std::vector<double>{5400});
  EXPECT_EQ(rig.userClient->connects, 1);

  // 5400 s in: the donation pool becomes active and gets 15 s to deliver.
  rig.now = 100 + 5400;
  ASSERT_TRUE(rig.queue->runNext());
  EXPECT_EQ(rig.donationClient->connects, 1);
  EXPECT_EQ(rig.userClient->disconnects, 1);
  EXPECT_EQ(rig.stats->snapshot().donation.switches, 1);
  EXPECT_EQ(rig.stats->snapshot().donation.activeRecipient, donation);
  // Two timers now wait: 15 s for the donation pool to deliver and 600 s to the end of the window,
  // which is 6000 - 5400.
  EXPECT_EQ(rig.queue->pendingDelays(), (std::vector<double>{15, 600}));

  // It authorizes but sends no job: the time-out hands the window back to the user.
  rig.coordinator->handle(StratumEvent::Authorized{}, donation);
  // This runs the 15 s timer, the earlier of the two. Authorizing alone did not cancel it; only a
  // job does, as the second window below shows.
  ASSERT_TRUE(rig.queue->runNext());
  EXPECT_EQ(rig.userClient->connects, 2);
  const auto failed = rig.log.recordsOfType("donation_window_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["reason"], "timeout");
  // Cycles are counted from 0 and logged as strings, so the second window further down carries
  // "1".
  EXPECT_EQ(failed[0]["fields"]["cycle"], "0");
  EXPECT_FALSE(failed[0]["fields"].contains("mining_recipient"));
  EXPECT_EQ(rig.stats->snapshot().donation.failures, 1);
  EXPECT_EQ(rig.stats->snapshot().donation.activeRecipient, user);

  // The cycle ends: the window is closed and nothing switches.
  rig.now = 100 + 6000;
  // The boundary timer outlived the failed window. The window still gets its end record, but the
  // user's pool is already active, so it is not connected a third time.
  ASSERT_TRUE(rig.queue->runNext());
  EXPECT_EQ(rig.log.recordsOfType("donation_window_ended").size(), 1u);
  EXPECT_EQ(rig.userClient->connects, 2);

  // Next window: this time the donation pool delivers, and its job is mined.
  rig.now = 100 + 11400;
  ASSERT_TRUE(rig.queue->runNext());
  EXPECT_EQ(rig.donationClient->connects, 2);
  rig.coordinator->handle(StratumEvent::Authorized{}, donation);
  rig.coordinator->handle(StratumEvent::Job{job(1, "d")}, donation);
  EXPECT_EQ(rig.queue->pendingDelays(), std::vector<double>{600});  // time-out cancelled
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->recipient, donation);
  const auto started = rig.log.recordsOfType("donation_window_started");
  // Two starts are on record because the window that failed had been opened as well.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["fields"]["cycle"], "1");
}

TEST(MiningCoordinator, FullDonationStartsWithTheDonationPool) {
  // At 100 percent the donation part fills the whole cycle, so there is no user part to begin with
  // and the user's pool is never connected.
  Rig rig(100);
  rig.coordinator->startSchedule();
  EXPECT_EQ(rig.donationClient->connects, 1);
  EXPECT_EQ(rig.userClient->connects, 0);
  EXPECT_EQ(rig.types().front(), "donation_window_started");
  rig.coordinator->handle(StratumEvent::Authorized{}, donation);
  rig.coordinator->handle(StratumEvent::Job{job(1, "d")}, donation);
  rig.now = 100 + 6000;
  ASSERT_TRUE(rig.queue->runNext());  // the boundary (the time-out was cancelled)
  const auto types = rig.types();
  const auto ended = std::find(types.begin(), types.end(), "donation_window_ended");
  ASSERT_NE(ended, types.end());
  // One window closes and the next opens at the same boundary with no record between them. The
  // recipient stays the same, which is why no switch is counted.
  EXPECT_EQ(*(ended + 1), "donation_window_started");
  EXPECT_EQ(rig.stats->snapshot().donation.switches, 0);
}

// Without a donation client the switch to donation is abandoned: the user's pool stays the
// active one, connected, and its work still reaches the loop.
TEST(MiningCoordinator, MissingDonationClientFallsBackToTheUser) {
  Rig rig(50, {}, /*withDonationClient=*/false);
  rig.coordinator->startSchedule();
  ASSERT_EQ(rig.coordinator->activeRecipient(), user);
  EXPECT_EQ(rig.userClient->connects, 1);
  rig.coordinator->handle(StratumEvent::Job{job(1, "before")}, user);
  ASSERT_TRUE(rig.coordinator->nextWork());
  // With 50 percent the boundary lies at 3000 s, so this time is half a second into the donation
  // part. The schedule is applied directly, without going through the timer.
  rig.coordinator->applySchedule(3000.5);  // the donation half of the cycle
  EXPECT_EQ(rig.coordinator->activeRecipient(), user);
  // The user's connection must not be dropped for a switch that cannot be completed, or mining
  // would stop with no pool to replace it.
  EXPECT_EQ(rig.userClient->disconnects, 0);
  EXPECT_EQ(rig.userClient->connects, 1);
  rig.coordinator->handle(StratumEvent::Job{job(2, "during")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->job.id, "during");
  EXPECT_EQ(work->recipient, user);
  const auto id = rig.coordinator->submit(*work, 1);
  rig.coordinator->handle(StratumEvent::ShareResult{id, true, std::nullopt}, user);
  EXPECT_EQ(rig.stats->snapshot().shares.accepted, 1);
}

TEST(MiningCoordinator, InactiveRecipientJobIsIgnoredButItsShareResultCounts) {
  Rig rig;
  rig.coordinator->startSchedule();
  // Without donation the user is the active recipient, so a job from the donation side is dropped
  // before it is logged.
  rig.coordinator->handle(StratumEvent::Job{job(1, "d")}, donation);
  EXPECT_TRUE(rig.log.recordsOfType("job_received").empty());
  // A share sent to the user's pool, answered once the coordinator stopped.
  rig.coordinator->handle(StratumEvent::Job{job(2, "u")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  const auto id = rig.coordinator->submit(*work, 7);
  // The stop comes between the share and its answer. It ends the handing out of work but must not
  // forget the share, whose late answer still moves it from pending to accepted.
  rig.coordinator->stop();
  rig.coordinator->handle(StratumEvent::ShareResult{id, true, std::nullopt}, user);
  EXPECT_FALSE(rig.coordinator->nextWork());
  EXPECT_EQ(rig.stats->snapshot().shares.accepted, 1);
  EXPECT_EQ(rig.stats->snapshot().shares.pending, 0);
  const auto accepted = rig.log.recordsOfType("share_accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["fields"]["mining_recipient"], "user");
}

TEST(MiningCoordinator, ReconnectBacksOffAndResetsOnlyAfterAJob) {
  struct Step {
    const char* event;            // "drop", "authorize" or "job"
    std::optional<double> delay;  // of the reconnect the drop schedules
  };
  // The delay doubles with each drop: 1, 2, 4. Authorizing does not reset it, so the next drop
  // gives 8; after a job the following drop starts at 1 again. A pool that accepts logins but
  // never sends work thus keeps being asked less and less often.
  const Step steps[] = {
      {"drop", 1},       {"drop", 2}, {"drop", 4}, {"authorize", {}}, {"drop", 8},
      {"authorize", {}}, {"job", {}}, {"drop", 1}, {"drop", 2},
  };
  Rig rig;
  rig.coordinator->startSchedule();
  // Starts at 1 because startSchedule has already connected once.
  int connects = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.event);
    if (std::string(step.event) == "drop") {
      rig.coordinator->handle(StratumEvent::Disconnected{"remote closed connection"}, user);
      // Each "drop" step needs a delay, since it is dereferenced here. The queue holds just this
      // one timer because the previous reconnect was run before the next step.
      EXPECT_EQ(rig.queue->pendingDelays(), std::vector<double>{*step.delay});
      ASSERT_TRUE(rig.queue->runNext());
      EXPECT_EQ(rig.userClient->connects, ++connects);
    } else if (std::string(step.event) == "authorize") {
      rig.coordinator->handle(StratumEvent::Authorized{}, user);
    } else {
      rig.coordinator->handle(StratumEvent::Job{job(1, "j")}, user);
    }
  }
  // One for each of the six "drop" steps. The last step is a drop with no connection event after
  // it, so the state remains reconnecting.
  EXPECT_EQ(rig.stats->snapshot().reconnects, 6);
  EXPECT_EQ(rig.stats->snapshot().state, MinerState::reconnecting);
}

// A pool list decides what follows an ended connection: another pool at once, or nothing
// when a new connection is already up. The operator reads each step on the console.
TEST(MiningCoordinator, APoolListChoosesWhatFollowsAnEndedConnection) {
  using Next = StratumEvent::Disconnected::Next;
  Rig rig;
  rig.coordinator->startSchedule();
  rig.coordinator->handle(
      StratumEvent::Disconnected{"Connection refused", {}, DisconnectCause::refused, Next::retry},
      user);
  EXPECT_EQ(rig.queue->pendingDelays(), std::vector<double>{1});
  ASSERT_TRUE(rig.queue->runNext());
  rig.coordinator->handle(
      StratumEvent::Disconnected{
          "Connection refused", {}, DisconnectCause::refused, Next::tryAtOnce},
      user);
  // Even an immediate retry goes through the queue, as a timer of 0 s, and the connect happens
  // only when that timer runs.
  EXPECT_EQ(rig.queue->pendingDelays(), std::vector<double>{0});
  ASSERT_TRUE(rig.queue->runNext());
  rig.coordinator->handle(StratumEvent::Connected{}, user);
  rig.coordinator->handle(StratumEvent::Authorized{}, user);
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  rig.coordinator->handle(
      StratumEvent::Disconnected{"switching back", {}, DisconnectCause::other, Next::replaced},
      user);
  // The replacement connection is already up, so a timer here would open another one beside it.
  // The three connects are the one at the start and the two retries above.
  EXPECT_TRUE(rig.queue->pendingDelays().empty());
  EXPECT_EQ(rig.userClient->connects, 3);
  EXPECT_EQ(rig.stats->snapshot().reconnects, 2);  // a replaced connection is no reconnect
  EXPECT_EQ(rig.stats->snapshot().state, MinerState::starting);

  // Positions are passed counting from 0 but logged, counted in the snapshot and shown to the
  // operator from 1, so 0 and 1 appear as 1 and 2.
  rig.coordinator->poolSwitched(0, 1, "a.example:3333", "b.example:3333", "the reason");
  const auto switches = rig.log.recordsOfType("pool_switched");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0]["fields"]["from"], "1");
  EXPECT_EQ(switches[0]["fields"]["to"], "2");
  EXPECT_EQ(switches[0]["fields"]["to_host"], "b.example:3333");
  EXPECT_EQ(switches[0]["fields"]["reason"], "the reason");
  const auto snapshot = rig.stats->snapshot();
  EXPECT_EQ(snapshot.poolPosition, 2);
  EXPECT_EQ(snapshot.poolSwitches, 1);
  EXPECT_EQ(snapshot.poolHost, "b.example:3333");
  // Declared after the rig, the lock is released before the rig's destructor ends the session,
  // whose output callbacks would need the same mutex. The replaced connection adds no line of its
  // own to the expected list.
  std::lock_guard lock(rig.warningsMutex);
  EXPECT_EQ(
      rig.consoleLines,
      (std::vector<std::string>{
          "pool: cannot connect to the pool: refused (Connection refused); retrying in 1 s",
          "pool: cannot connect to the pool: refused (Connection refused); trying again at once",
          "pool: switched from #1 a.example:3333 to #2 b.example:3333: the reason"}));
}

TEST(MiningCoordinator, AStoppedCoordinatorNeverReconnects) {
  Rig rig;
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Disconnected{"gone"}, user);
  // The drop above had scheduled a reconnect; the stop has to take that timer out of the queue,
  // not merely let it fire without effect.
  rig.coordinator->stop();
  EXPECT_TRUE(rig.queue->pendingDelays().empty());
  EXPECT_EQ(rig.userClient->connects, 1);
}

TEST(MiningCoordinator, FinishSessionFromTwoThreadsEndsTheSessionOnce) {
  Rig rig;
  std::atomic<int> beforeStopRuns = 0;
  // The hook counts its runs, so a session ended by both threads at once would show as 2.
  rig.coordinator->setBeforeStop([&] { ++beforeStopRuns; });
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  std::thread first([&] { rig.coordinator->finishSession(); });
  std::thread second([&] { rig.coordinator->finishSession(); });
  first.join();
  second.join();
  // Neither a statistics sample nor an event may follow the end of the session; the check below
  // that "session_ended" is the last record depends on these two calls adding nothing.
  rig.coordinator->emitStatisticsSample();
  rig.coordinator->writeEvent("late", {});
  EXPECT_EQ(beforeStopRuns, 1);
  const auto types = rig.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "session_ended"), 1);
  EXPECT_EQ(types.back(), "session_ended");
  EXPECT_EQ(rig.stats->snapshot().state, MinerState::stopped);
  EXPECT_EQ(rig.userClient->disconnects, 1);
}

TEST(MiningCoordinator, RedactsSecretsAndTheirPercentEncodedForm) {
  const std::string password = "p@ss word";
  Rig rig(0, {"stratum+tcp://pool.example:3333", "", password});
  rig.coordinator->startSchedule();
  // The message holds the password twice, as it is and percent-encoded, where "@" becomes %40 and
  // the space %20. Searching for the plain form alone would leave the second one readable.
  const std::string message =
      "bad login p@ss word (p%40ss%20word) at stratum+tcp://pool.example:3333 with x";
  rig.coordinator->handle(StratumEvent::ProtocolError{message}, user);
  const std::string expected = "bad login [redacted] ([redacted]) at [redacted] with x";
  EXPECT_EQ(rig.stats->snapshot().lastError, expected);
  const auto errors = rig.log.recordsOfType("protocol_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["fields"]["message"], expected);
  EXPECT_EQ(rig.coordinator->redact("x"), "x");  // a placeholder that is not listed stays
  // Searches the raw log text, so the password would also be noticed in a record or field that the
  // checks above do not read.
  EXPECT_EQ(rig.log.text().find(password), std::string::npos);
}

TEST(MiningCoordinator, OldWorkNeverBecomesCurrentAgainAfterSwitches) {
  Rig rig(10);
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Job{job(3, "user-3")}, user);
  const auto userWork = rig.coordinator->nextWork();
  ASSERT_TRUE(userWork);
  // Donation window: the donation pool sends jobs with small generations of its own, then
  // disconnects, which hands the window back to the user.
  rig.now = 100 + 5400;
  ASSERT_TRUE(rig.queue->runNext());
  rig.coordinator->handle(StratumEvent::Job{job(1, "donation-1")}, donation);
  rig.coordinator->handle(StratumEvent::Job{job(2, "donation-2")}, donation);
  // The disconnect ends the window early, so the user's pool becomes active again while the clock
  // still lies inside the donation part.
  rig.coordinator->handle(StratumEvent::Disconnected{"gone"}, donation);
  EXPECT_FALSE(rig.coordinator->isCurrent(*userWork));
  EXPECT_THROW(rig.coordinator->submit(*userWork, 1), StratumError);
  // This job has the same generation, 3, as the work taken before the switch. Comparing
  // generations alone would make the old work look current again; the stamp, which kept growing
  // across both pools, tells the two apart.
  rig.coordinator->handle(StratumEvent::Job{job(3, "user-3-again")}, user);
  EXPECT_FALSE(rig.coordinator->isCurrent(*userWork));
  const auto fresh = rig.coordinator->nextWork();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(rig.coordinator->isCurrent(*fresh));
  EXPECT_GT(fresh->stamp, userWork->stamp);
}

TEST(MiningCoordinator, AnswersToSharesSentBeforeTheStopStillCount) {
  Rig rig;
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  const auto first = rig.coordinator->submit(*work, 1);
  const auto second = rig.coordinator->submit(*work, 2);
  rig.coordinator->stop();
  // The stop leaves the connection open because the answers to both shares still have to arrive
  // through it. It is closed once, when the session finishes.
  EXPECT_EQ(rig.userClient->disconnects, 0);
  // The answers come from another thread, so they can arrive before or during the wait in
  // finishSession, and either way both must be counted.
  std::thread pool([&] {
    rig.coordinator->handle(StratumEvent::ShareResult{first, true, std::nullopt}, user);
    rig.coordinator->handle(StratumEvent::ShareResult{second, false, "low difficulty"}, user);
  });
  rig.coordinator->finishSession();  // waits for both answers
  pool.join();
  const auto snapshot = rig.stats->snapshot();
  EXPECT_EQ(snapshot.shares.accepted, 1);
  EXPECT_EQ(snapshot.shares.rejected, 1);
  const auto ended = rig.log.recordsOfType("session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(rig.userClient->disconnects, 1);
  const auto rejected = rig.log.recordsOfType("share_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["fields"]["reason"], "low difficulty");
  std::lock_guard lock(rig.warningsMutex);  // the operator sees the rejection and its reason
  EXPECT_EQ(rig.consoleLines, std::vector<std::string>{"pool: share " + std::to_string(second) +
                                                       " rejected: low difficulty"});
}

TEST(MiningCoordinator, AnAnswerFasterThanSubmitIsNotAwaitedAgain) {
  // With an unbounded grace, finishSession returns only if no answered share is awaited.
  Rig rig(0, {}, true, /*replyGrace=*/1e9);
  // The answer arrives while the client's submit call is still running, before the coordinator has
  // been given the id it would wait for.
  rig.userClient->answerAtOnce = [&rig](std::int64_t id) {
    rig.coordinator->handle(StratumEvent::ShareResult{id, true, std::nullopt}, user);
  };
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  rig.coordinator->submit(*work, 7);
  rig.coordinator->finishSession();
  EXPECT_EQ(rig.stats->snapshot().shares.accepted, 1);
}

// Only what voids a job's shares replaces its work; every new job, a found block and a stop
// tell the observers, which then ask.
TEST(MiningCoordinator, WorkIsReplacedOnlyByWhatVoidsItsShares) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
    bool replaced;
  };
  const auto announce = [](bool clean, std::int64_t height) {
    return [clean, height](Rig& rig) {
      auto next = job(2, "b", height);
      next.cleanJobs = clean;
      rig.coordinator->handle(StratumEvent::Job{next}, user);
    };
  };
  // The first job has height 700000 and is mined when the change comes. The first case changes
  // only the clean flag and the third only the height, so each shows that its own condition is
  // enough.
  const Case cases[] = {
      {"clean job at the same height", announce(true, 700000), true},
      {"job that keeps it valid", announce(false, 700000), false},
      {"job at a new height", announce(false, 700001), true},
      {"block found by the client",
       [](Rig& rig) {
         // From here on the client declines further shares. The block is reported under id 10
         // although no share was submitted in this test, so the work is replaced without any share
         // of its own being settled.
         rig.userClient->takesShares = false;
         StratumEvent::ShareResult block{10, true, std::nullopt};
         block.block = true;
         rig.coordinator->handle(block, user);
       },
       true},
      {"stop", [](Rig& rig) { rig.coordinator->stop(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::atomic<int> told = 0;
    const auto token = rig.coordinator->addWorkObserver([&told] { ++told; });
    rig.coordinator->startSchedule();
    rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
    EXPECT_EQ(told, 1);
    const auto work = rig.coordinator->nextWork();
    ASSERT_TRUE(work);
    EXPECT_FALSE(rig.coordinator->isReplaced(*work));
    c.change(rig);
    // Each change tells the observer exactly once, even the job that keeps the work valid. Being
    // told therefore does not mean being replaced, and an observer has to ask isReplaced.
    EXPECT_EQ(told, 2);
    EXPECT_EQ(rig.coordinator->isReplaced(*work), c.replaced);
    // The observer refers to `told`, which is destroyed before the rig. It must be removed first,
    // because the stop below and the end of the session in the rig's destructor would otherwise
    // call into a dead variable.
    rig.coordinator->removeWorkObserver(token);
    rig.coordinator->stop();
    EXPECT_EQ(told, 2);
  }
}

// Request ids are each pool's own: an answer that matches no share being sent is stray and
// settles nothing later, and an answer from another pool of a list never settles a share of
// the same id sent to the first.
TEST(MiningCoordinator, AnAnswerSettlesOnlyTheShareItAnswers) {
  Rig rig;
  rig.coordinator->startSchedule();
  auto first = job(1, "a");
  // The source says which pool of the list sent the job. Answers carry it as well, and the id and
  // the source together identify a share.
  first.source = 1;
  rig.coordinator->handle(StratumEvent::Job{first}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  // An answer to an id 10 while no share is being sent: stray, and not kept, so that it can
  // neither settle a later share of that id nor crowd out a real early answer.
  StratumEvent::ShareResult stray{10, true, std::nullopt};
  stray.source = 1;
  rig.coordinator->handle(stray, user);
  // The share gets the very id of the stray answer. Had that answer been kept, this share would
  // count as accepted here, and the check after the other pool's answer would read 1 instead of 0.
  ASSERT_EQ(rig.coordinator->submit(*work, 42), 10);
  StratumEvent::ShareResult otherPool{10, true, std::nullopt};
  otherPool.source = 2;
  rig.coordinator->handle(otherPool, user);
  EXPECT_EQ(rig.stats->snapshot().shares.accepted, 0);
  StratumEvent::ShareResult answer{10, false, "rejected", "Low difficulty share", 23};
  answer.source = 1;
  rig.coordinator->handle(answer, user);
  const auto shares = rig.stats->snapshot().shares;
  EXPECT_EQ(shares.accepted, 0);
  EXPECT_EQ(shares.rejected, 1);
  EXPECT_EQ(shares.pending, 0);
}

// Each answered share names its request id, its nonce and the pool of the list it went to, so
// that the miner's log can be matched with the pools' share by share.
TEST(MiningCoordinator, ShareRecordsNameTheRequestTheNonceAndThePool) {
  Rig rig;
  // The position counts from 0 and is logged from 1, hence "2" in both records below.
  rig.userClient->position = 1;
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  const auto accepted = rig.coordinator->submit(*work, 0x0102030405060708ULL);
  const auto rejected = rig.coordinator->submit(*work, 42);
  rig.coordinator->handle(StratumEvent::ShareResult{accepted, true, std::nullopt}, user);
  rig.coordinator->handle(StratumEvent::ShareResult{rejected, false, "rejected"}, user);
  const auto records = [&](const char* type) {
    const auto found = rig.log.recordsOfType(type);
    return found.empty() ? nlohmann::json() : found.front()["fields"];
  };
  const auto a = records("share_accepted");
  EXPECT_EQ(a["request_id"], std::to_string(accepted));
  // Nonces are logged as 16 hex digits with leading zeros, so 42, which is 0x2a, becomes
  // 000000000000002a.
  EXPECT_EQ(a["nonce"], "0102030405060708");
  EXPECT_EQ(a["pool"], "2");
  const auto r = records("share_rejected");
  EXPECT_EQ(r["request_id"], std::to_string(rejected));
  EXPECT_EQ(r["nonce"], "000000000000002a");
  EXPECT_EQ(r["pool"], "2");
}

// The array is big-endian, so bits 0 to 7 lie in byte 31. For bit 200 the index is 31 - 25 = 6 and
// the value 1; bit 201 lies in the same byte with the value 2. The bit must be from 0 to 255 to
// stay inside the array.
UInt256 powerOfTwo(int bit) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  return UInt256::fromBigEndian(bytes);
}

// Gives the job a target below the maximum, since the target that job() sets leaves no room for a
// multiplication to show.
ErgoStratumJob jobWithTarget(std::uint64_t generation, std::string id, const UInt256& target) {
  auto j = job(generation, std::move(id));
  j.target = target;
  return j;
}

// The share target is the job's target times the latest difficulty, under each rule, and a
// new difficulty re-issues the work being mined with its new target.
TEST(MiningCoordinatorDifficulty, TheRuleDecidesTheShareTarget) {
  // The pool's difficulty is 2, so the rules that multiply give 2^200 * 2 = 2^201, while ignoring
  // it keeps 2^200.
  const struct {
    DifficultyRule rule;
    UInt256 expected;
  } cases[] = {
      {DifficultyRule::automatic, powerOfTwo(201)},
      {DifficultyRule::multiply, powerOfTwo(201)},
      {DifficultyRule::ignore, powerOfTwo(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text(c.rule)));
    Rig rig(0, {}, true, 60, c.rule);
    rig.coordinator->startSchedule();
    rig.coordinator->handle(StratumEvent::Connected{}, user);
    rig.coordinator->handle(StratumEvent::Job{jobWithTarget(1, "a", powerOfTwo(200))}, user);
    const auto first = rig.coordinator->nextWork();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->shareTarget, powerOfTwo(200));  // difficulty 1 until the pool sends one
    rig.coordinator->handle(StratumEvent::Difficulty{2}, user);
    const bool reissued = c.rule != DifficultyRule::ignore;
    // Under the ignore rule the target does not change, so the work in progress stays current and
    // there is no re-issued work to ask for.
    EXPECT_EQ(rig.coordinator->isCurrent(*first), !reissued);
    if (reissued) {
      const auto second = rig.coordinator->nextWork();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->job.id, "a");
      EXPECT_EQ(second->shareTarget, c.expected);
      EXPECT_EQ(second->difficulty, 2);
    }
    rig.coordinator->handle(StratumEvent::Job{jobWithTarget(2, "b", powerOfTwo(200))}, user);
    const auto third = rig.coordinator->nextWork();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->shareTarget, c.expected);
    // The record carries both values: the target shares are really held to, and the pool's own
    // target before the difficulty was applied.
    const auto received = rig.log.recordsOfType("job_received").back()["fields"];
    EXPECT_EQ(received["job_target_hex"], c.expected.hex());
    EXPECT_EQ(received["pool_target_hex"], powerOfTwo(200).hex());
    EXPECT_EQ(rig.stats->snapshot().job.poolTargetHex, powerOfTwo(200).hex());
    // A new connection starts at difficulty 1 again.
    rig.coordinator->handle(StratumEvent::Connected{}, user);
    rig.coordinator->handle(StratumEvent::Job{jobWithTarget(3, "c", powerOfTwo(200))}, user);
    EXPECT_EQ(rig.coordinator->nextWork()->shareTarget, powerOfTwo(200));
  }
}

TEST(MiningCoordinatorDifficulty, AProductBeyond256BitsIsClampedWithOneWarning) {
  Rig rig;
  rig.coordinator->startSchedule();
  // 1e30 is a little under 2^100, so its product with 2^255 needs about 355 bits. Two jobs follow,
  // yet the clamp is recorded and warned about once.
  rig.coordinator->handle(StratumEvent::Difficulty{1e30}, user);
  rig.coordinator->handle(StratumEvent::Job{jobWithTarget(1, "a", powerOfTwo(255))}, user);
  rig.coordinator->handle(StratumEvent::Job{jobWithTarget(2, "b", powerOfTwo(255))}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->shareTarget, UInt256::max());
  EXPECT_EQ(rig.log.recordsOfType("share_target_clamped").size(), 1u);
  EXPECT_EQ(rig.warnings.size(), 1u);
}

// A pool that sends a difficulty but checks shares against the job's target alone: three
// rejected shares between the two targets, and the rule falls back to the job's target.
TEST(MiningCoordinatorDifficulty, LowDifficultyRejectionsBetweenTheTargetsEndMultiplying) {
  Rig rig;
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Difficulty{4}, user);
  rig.coordinator->handle(StratumEvent::Job{jobWithTarget(1, "a", powerOfTwo(200))}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  ASSERT_EQ(work->shareTarget, powerOfTwo(202));
  // The code decides how a rejection is counted: 23 as low difficulty and 22 as duplicate, as the
  // totals at the end show.
  const auto reject = [&](std::int64_t id, std::int64_t code) {
    rig.coordinator->handle(
        StratumEvent::ShareResult{
            id, false, "pool rejected share (code " + std::to_string(code) + ")", "rejected", code},
        user);
  };
  // Rejections of shares that met the job's own target, or of another kind, say nothing.
  reject(rig.coordinator->submit(*work, 1, /*meetsJobTarget=*/true), 23);
  reject(rig.coordinator->submit(*work, 2, false), 22);
  reject(rig.coordinator->submit(*work, 3, false), 23);
  reject(rig.coordinator->submit(*work, 4, false), 23);
  // An accepted share between the targets starts the count again.
  rig.coordinator->handle(
      StratumEvent::ShareResult{rig.coordinator->submit(*work, 5, false), true, std::nullopt},
      user);
  reject(rig.coordinator->submit(*work, 6, false), 23);
  reject(rig.coordinator->submit(*work, 7, false), 23);
  // Only the two rejections since the accepted share count, so the rule still multiplies; the next
  // one is the third.
  EXPECT_TRUE(rig.log.recordsOfType("pool_difficulty_ignored").empty());
  reject(rig.coordinator->submit(*work, 8, false), 23);
  EXPECT_EQ(rig.log.recordsOfType("pool_difficulty_ignored").size(), 1u);
  const auto fallback = rig.coordinator->nextWork();
  ASSERT_TRUE(fallback);
  // The same job is issued again with its own target, 2^200 in place of 2^202, without waiting for
  // the pool to send a new one.
  EXPECT_EQ(fallback->shareTarget, powerOfTwo(200));
  // Later jobs of the session keep the job's target.
  rig.coordinator->handle(StratumEvent::Job{jobWithTarget(2, "b", powerOfTwo(200))}, user);
  EXPECT_EQ(rig.coordinator->nextWork()->shareTarget, powerOfTwo(200));
  const auto snapshot = rig.stats->snapshot();
  // Nonces 1, 3, 4, 6, 7 and 8 were rejected with code 23. The statistics count all six, including
  // the one that met the job's target and the two before the reset, which the fallback rule left
  // out.
  EXPECT_EQ(snapshot.sharesRejectedByReason.at("low_difficulty"), 6);
  EXPECT_EQ(snapshot.sharesRejectedByReason.at("duplicate"), 1);
  // The pool's own wording is kept here, not the longer message built around its code.
  EXPECT_EQ(snapshot.lastRejectReason, "rejected");
}

// found = accepted + rejected + stale + unanswered + pending at every reading, with answers
// faster than submit, answers after it, stale shares and a dropped connection.
TEST(MiningCoordinator, EveryShareFoundIsCountedExactlyOnce) {
  Rig rig;
  rig.coordinator->startSchedule();
  rig.coordinator->handle(StratumEvent::Job{job(1, "a")}, user);
  const auto work = rig.coordinator->nextWork();
  ASSERT_TRUE(work);
  // Reads all counters from one snapshot, so the sum is checked on values that belong together,
  // and returns them for the checks that follow.
  const auto identity = [&] {
    const auto s = rig.stats->snapshot().shares;
    EXPECT_EQ(s.found, s.accepted + s.rejected + s.stale + s.unanswered + s.pending);
    return s;
  };
  rig.userClient->answerAtOnce = [&](std::int64_t id) {
    rig.coordinator->handle(StratumEvent::ShareResult{id, true, std::nullopt}, user);
  };
  rig.coordinator->submit(*work, 1);
  identity();
  // The connection drops while submit is still running and names the share being sent. It has to
  // become unanswered at once and must not turn pending when submit returns.
  rig.userClient->answerAtOnce = [&](std::int64_t id) {
    rig.coordinator->handle(StratumEvent::Disconnected{"gone early", {id}}, user);
  };
  rig.coordinator->submit(*work, 2);
  EXPECT_EQ(identity().unanswered, 1);
  rig.userClient->answerAtOnce = nullptr;
  std::vector<std::int64_t> ids;
  for (std::uint64_t n = 3; n < 6; ++n) {
    ids.push_back(rig.coordinator->submit(*work, n));
  }
  EXPECT_EQ(identity().pending, 3);
  rig.coordinator->handle(StratumEvent::ShareResult{ids[0], false, "pool rejected share"}, user);
  // A stale share is never sent, but it still counts as found, so it has to enter both sides of
  // the sum.
  rig.coordinator->recordStale(*work, 6, "test");
  EXPECT_EQ(rig.log.recordsOfType("share_stale").size(), 1u);
  rig.coordinator->handle(StratumEvent::Disconnected{"remote closed connection", {ids[1], ids[2]}},
                          user);
  const auto after = identity();
  EXPECT_EQ(after.accepted, 1);
  EXPECT_EQ(after.rejected, 1);
  EXPECT_EQ(after.stale, 1);
  // One share was lost during its own submit and two with the later drop. With one accepted, one
  // rejected and one stale that makes six found, one for each nonce from 1 to 6.
  EXPECT_EQ(after.unanswered, 3);
  EXPECT_EQ(after.pending, 0);
  EXPECT_EQ(rig.log.recordsOfType("share_unanswered").size(), 3u);
}

}  // namespace
}  // namespace vantorick
