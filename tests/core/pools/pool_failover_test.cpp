// A list of real pools on loopback behind one client: the first pool down at start, back
// again, a backup that dies, and pools that hang.
#include "core/pools/pool_failover.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cli/mining/pool_client.hpp"
#include "test_pool.hpp"

namespace vantorick {
namespace {

using testpool::Misbehaviour;
using testpool::PoolOptions;
using testpool::TestPool;

constexpr double kGuardSeconds = 120;  // a hang guard only

std::string url(std::uint16_t port) {
  return "stratum+tcp://127.0.0.1:" + std::to_string(port);
}

// A port nothing listens on (a pool that is down).
std::uint16_t closedPort() {
  TestPool pool(PoolOptions{});
  return pool.port();
}

std::unique_ptr<TestPool> poolOn(std::uint16_t port, std::set<Misbehaviour> misbehaviours = {}) {
  PoolOptions options;
  options.port = port;
  options.misbehaviours = std::move(misbehaviours);
  return std::make_unique<TestPool>(options);
}

// Stands in for the coordinator: records what reaches it and reconnects an ended connection
// (at once when told to, else after a short pause).
class Harness {
 public:
  Harness(const std::vector<std::string>& urls, PoolFailoverSettings settings)
      : reconnects_(makeDelayedTaskQueue("test.reconnect")) {
    gate_->harness = this;
    PoolFailover::Observer observer;
    // An event under way as the harness goes may still arrive: it reaches the harness only
    // while the gate holds it.
    observer.forward = [gate = gate_](const StratumEventValue& event) {
      std::lock_guard lock(gate->mutex);
      if (gate->harness) gate->harness->record(event);
    };
    // A look already under way may still report once the harness is gone.
    observer.checked = [checks = checks_] {
      std::lock_guard lock(checks->mutex);
      ++checks->count;
      checks->changed.notify_all();
    };
    observer.switched = [gate = gate_](const PoolSwitch& change) {
      std::lock_guard lock(gate->mutex);
      if (gate->harness) gate->harness->recordSwitch(change);
    };
    failover = PoolFailover::create(
        urls.size(),
        [&](std::size_t position, std::function<void(const StratumEventValue&)> handler) {
          return std::make_shared<PoolClient>(
              ErgoStratumClient::create(urls[position], "wallet.rig", "x", std::move(handler)));
        },
        std::move(observer), std::move(settings));
    failover->connect();
  }
  ~Harness() {
    failover->disconnect();
    std::lock_guard lock(gate_->mutex);
    gate_->harness = nullptr;
  }

  bool waitUntil(const std::function<bool()>& predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(kGuardSeconds), predicate);
  }
  // The switches so far, once there are `count`; none if they never come.
  std::vector<PoolSwitch> waitForSwitches(std::size_t count) {
    if (!waitUntil([&] { return switches.size() >= count; })) return {};
    std::lock_guard lock(mutex_);
    return switches;
  }
  // The newest job forwarded after `after` switches had happened.
  std::optional<ErgoStratumJob> jobAfter(std::size_t switchCount) {
    std::optional<ErgoStratumJob> found;
    waitUntil([&] {
      for (std::size_t i = jobs.size(); i-- > 0;) {
        if (jobs[i].second >= switchCount) {
          found = jobs[i].first;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Until the list has looked at its pool `count` more times than now.
  bool waitForChecks(std::size_t count) {
    std::unique_lock lock(checks_->mutex);
    const std::size_t target = checks_->count + count;
    return checks_->changed.wait_for(lock, std::chrono::duration<double>(kGuardSeconds),
                                     [&] { return checks_->count >= target; });
  }
  bool waitForAnswer(std::int64_t id) {
    return waitUntil(
        [&] { return std::find(answered.begin(), answered.end(), id) != answered.end(); });
  }
  std::size_t switchCount() {
    std::lock_guard lock(mutex_);
    return switches.size();
  }
  // The ended connections reported so far, once there are at least `count`.
  std::vector<StratumEvent::Disconnected> disconnects(std::size_t count = 1) {
    waitUntil([&] { return ended.size() >= count; });
    std::lock_guard lock(mutex_);
    return ended;
  }

  std::shared_ptr<PoolFailover> failover;

 private:
  void record(const StratumEventValue& event) {
    std::lock_guard lock(mutex_);
    if (const auto* job = std::get_if<StratumEvent::Job>(&event)) {
      jobs.emplace_back(job->job, switches.size());
    }
    if (const auto* result = std::get_if<StratumEvent::ShareResult>(&event)) {
      answered.push_back(result->id);
    }
    if (const auto* gone = std::get_if<StratumEvent::Disconnected>(&event)) {
      ended.push_back(*gone);
      using Next = StratumEvent::Disconnected::Next;
      if (gone->next != Next::replaced) {
        const std::weak_ptr<PoolFailover> weak = failover;
        reconnects_->after(gone->next == Next::tryAtOnce ? 0 : 0.05, [weak] {
          if (const auto strong = weak.lock()) strong->connect();
        });
      }
    }
    changed_.notify_all();
  }

  void recordSwitch(const PoolSwitch& change) {
    std::lock_guard lock(mutex_);
    switches.push_back(change);
    changed_.notify_all();
  }

  struct Gate {
    std::mutex mutex;
    Harness* harness = nullptr;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<DelayedTaskQueue> reconnects_;
  std::mutex mutex_;
  std::vector<PoolSwitch> switches;  // the rest guarded by mutex_
  std::vector<std::pair<ErgoStratumJob, std::size_t>> jobs;
  std::vector<StratumEvent::Disconnected> ended;
  std::vector<std::int64_t> answered;  // share ids, in the order their answers came
  std::condition_variable changed_;
  struct Checks {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
};

// A nonce the job's pool takes: its extranonce1 first.
std::uint64_t nonceFor(const ErgoStratumJob& job, std::uint64_t k) {
  std::uint64_t prefix = 0;
  for (const auto byte : job.extraNoncePrefix) prefix = (prefix << 8) | byte;
  return (prefix << (8 * job.extraNonce2Size)) | k;
}

PoolFailoverSettings quietSettings() {
  PoolFailoverSettings settings;
  settings.primaryRetrySeconds = 3600;
  settings.checkSeconds = 0.05;
  return settings;
}

TEST(PoolFailover, AFirstPoolDownAtStartGivesWayToTheNextAfterThreeAttempts) {
  const auto down = closedPort();
  auto backup = poolOn(0);
  Harness harness({url(down), url(backup->port())}, quietSettings());
  const auto switches = harness.waitForSwitches(1);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].from, 0u);
  EXPECT_EQ(switches[0].to, 1u);
  EXPECT_NE(switches[0].reason.find("3 connections in a row"), std::string::npos)
      << switches[0].reason;
  // Three failed attempts were reported, the third as "try the next at once".
  const auto ended = harness.disconnects(3);
  ASSERT_GE(ended.size(), 3u);
  EXPECT_EQ(ended[2].next, StratumEvent::Disconnected::Next::tryAtOnce);
  const auto job = harness.jobAfter(1);
  ASSERT_TRUE(job);
  EXPECT_EQ(harness.failover->activePosition(), 1u);
  EXPECT_TRUE(backup->waitFor([](const auto& s) { return s.authorized >= 1; }, kGuardSeconds));
}

TEST(PoolFailover, TheFirstPoolBackTakesOverAndTheBackupsJobsAreNotSentToIt) {
  const auto firstPort = closedPort();
  auto backup = poolOn(0);
  auto settings = quietSettings();
  settings.primaryRetrySeconds = 0.2;
  Harness harness({url(firstPort), url(backup->port())}, settings);
  ASSERT_FALSE(harness.waitForSwitches(1).empty());
  const auto backupJob = harness.jobAfter(1);
  ASSERT_TRUE(backupJob);

  auto first = poolOn(firstPort);  // the first pool comes back on its port
  const auto switches = harness.waitForSwitches(2);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[1].from, 1u);
  EXPECT_EQ(switches[1].to, 0u);
  const auto firstJob = harness.jobAfter(2);
  ASSERT_TRUE(firstJob);
  EXPECT_EQ(harness.failover->activePosition(), 0u);
  // The move happened on a connection already up: the backup's end says so.
  const auto ended = harness.disconnects();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().next, StratumEvent::Disconnected::Next::replaced);

  // A share of the backup's job goes nowhere; one of the first pool's job reaches it.
  EXPECT_THROW(harness.failover->submit(*backupJob, nonceFor(*backupJob, 7)), StratumError);
  EXPECT_NO_THROW(harness.failover->submit(*firstJob, nonceFor(*firstJob, 7)));
  ASSERT_TRUE(first->waitFor(
      [](const auto& s) {
        return std::any_of(s.received.begin(), s.received.end(), [](const std::string& line) {
          return line.find("mining.submit") != std::string::npos;
        });
      },
      kGuardSeconds));
  for (const auto& line : backup->statistics().received) {
    EXPECT_EQ(line.find("mining.submit"), std::string::npos) << line;
  }
}

TEST(PoolFailover, ABackupThatDiesGivesWayToTheNextOne) {
  const auto down = closedPort();
  auto second = poolOn(0);
  auto third = poolOn(0);
  Harness harness({url(down), url(second->port()), url(third->port())}, quietSettings());
  ASSERT_FALSE(harness.waitForSwitches(1).empty());
  ASSERT_TRUE(harness.jobAfter(1));
  second.reset();  // the backup in use goes away for good
  const auto switches = harness.waitForSwitches(2);
  ASSERT_GE(switches.size(), 2u);
  EXPECT_EQ(switches[1].from, 1u);
  EXPECT_EQ(switches[1].to, 2u);
  ASSERT_TRUE(harness.jobAfter(2));
  EXPECT_TRUE(third->waitFor([](const auto& s) { return s.authorized >= 1; }, kGuardSeconds));
}

// A pool that stays connected but stops working is left like one that is down.
TEST(PoolFailover, AHungPoolIsLeft) {
  struct Case {
    const char* name;
    std::set<Misbehaviour> misbehaviours;
    double jobSilence;
    double answerSilence;
    bool sendShare;
    const char* reason;
  };
  const Case cases[] = {
      {"no answer to shares", {Misbehaviour::ignoreShares}, 3600, 0.3, true, "no answer to 1"},
      {"no new job", {}, 0.3, 3600, false, "no job and no answer for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hung = poolOn(0, c.misbehaviours);
    auto backup = poolOn(0);
    auto settings = quietSettings();
    settings.jobSilenceSeconds = c.jobSilence;
    settings.answerSilenceSeconds = c.answerSilence;
    Harness harness({url(hung->port()), url(backup->port())}, settings);
    const auto job = harness.jobAfter(0);
    ASSERT_TRUE(job);
    std::int64_t id = -1;
    if (c.sendShare) id = harness.failover->submit(*job, nonceFor(*job, 1));
    const auto switches = harness.waitForSwitches(1);
    ASSERT_FALSE(switches.empty());
    EXPECT_EQ(switches[0].to, 1u);
    EXPECT_NE(switches[0].reason.find(c.reason), std::string::npos) << switches[0].reason;
    const auto ended = harness.disconnects();
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.front().next, StratumEvent::Disconnected::Next::tryAtOnce);
    if (c.sendShare) {
      EXPECT_EQ(ended.front().unansweredShareIDs, std::vector<std::int64_t>{id});
    }
    ASSERT_TRUE(harness.jobAfter(1));
  }
}

// A clock the test moves by hand; the list's checks still run on their own timer.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Blocks can be minutes apart and a pool need not send its job again meanwhile: one that
// answers every share is alive, however long ago its only job came. Once it answers nothing
// for the limit, it is left.
TEST(PoolFailover, AQuietPoolThatAnswersSharesIsKeptUntilItFallsSilent) {
  constexpr double kLimit = 100;
  auto quiet = poolOn(0);
  auto backup = poolOn(0);
  const auto clock = std::make_shared<ManualClock>();
  auto settings = quietSettings();
  settings.jobSilenceSeconds = kLimit;
  settings.answerSilenceSeconds = 3600;
  settings.clock = [clock] { return clock->now(); };
  Harness harness({url(quiet->port()), url(backup->port())}, settings);
  const auto job = harness.jobAfter(0);
  ASSERT_TRUE(job);
  for (std::uint64_t k = 1; k <= 3; ++k) {
    clock->advance(0.6 * kLimit);
    const auto id = harness.failover->submit(*job, nonceFor(*job, k));
    ASSERT_TRUE(harness.waitForAnswer(id));
  }
  // 2.4 limits since the job, 0.6 since the last answer.
  clock->advance(0.6 * kLimit);
  ASSERT_TRUE(harness.waitForChecks(2));
  EXPECT_EQ(harness.switchCount(), 0u);
  EXPECT_EQ(quiet->statistics().connections, 1u);

  clock->advance(0.5 * kLimit);  // 1.1 limits without a job or an answer
  const auto switches = harness.waitForSwitches(1);
  ASSERT_FALSE(switches.empty());
  EXPECT_EQ(switches[0].to, 1u);
  EXPECT_NE(switches[0].reason.find("no job and no answer for 100"), std::string::npos)
      << switches[0].reason;
}

// The operator moves the list at once. Without `stay` the list's own rule brings it back to
// the first pool; with `stay` it keeps the pool asked for, until the next move asked for.
TEST(PoolFailover, TheOperatorMovesTheListAndMayKeepItThere) {
  for (const bool stay : {false, true}) {
    SCOPED_TRACE(stay ? "stay" : "no stay");
    auto first = poolOn(0);
    auto second = poolOn(0);
    auto settings = quietSettings();
    // Timers run in order on one queue: the probe is due before every look at the pool.
    settings.primaryRetrySeconds = 0.01;
    settings.checkSeconds = 0.2;
    Harness harness({url(first->port()), url(second->port())}, settings);
    ASSERT_TRUE(harness.jobAfter(0));
    EXPECT_FALSE(harness.failover->switchTo(0, false));  // already there

    EXPECT_TRUE(harness.failover->switchTo(1, stay));
    auto switches = harness.waitForSwitches(1);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].from, 0u);
    EXPECT_EQ(switches[0].to, 1u);
    EXPECT_EQ(switches[0].reason, "asked by the operator");
    const auto ended = harness.disconnects();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].next, StratumEvent::Disconnected::Next::tryAtOnce);
    if (stay) {
      // The second pool takes the shares.
      const auto job = harness.jobAfter(1);
      ASSERT_TRUE(job);
      EXPECT_NO_THROW(harness.failover->submit(*job, nonceFor(*job, 7)));
      EXPECT_TRUE(second->waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
      // Several looks later, each after a probe would have been due: still the second pool,
      // and the first one was not tried again.
      ASSERT_TRUE(first->waitFor([](const auto& s) { return s.openSessions == 0; }, kGuardSeconds));
      ASSERT_TRUE(harness.waitForChecks(3));
      EXPECT_EQ(harness.switchCount(), 1u);
      EXPECT_EQ(harness.failover->activePosition(), 1u);
      EXPECT_EQ(first->statistics().connections, 1u);
      // The next move asked for ends the stay: the list's rule applies again.
      EXPECT_FALSE(harness.failover->switchTo(1, false));
    }
    switches = harness.waitForSwitches(2);
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[1].to, 0u);
    EXPECT_EQ(switches[1].reason, "the first pool is back");
  }
}

}  // namespace
}  // namespace vantorick
