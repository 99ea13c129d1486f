/*
 * Decides which recipient, user or donation, is mined for, hands that pool's jobs to the miners
 * and sends their shares back. startSchedule() activates the first recipient, and boundary timers
 * then call applySchedule(), which switches clients through activate(). Miners take jobs from
 * nextWork() and return results through submit(), while the ledger matches shares with answers and
 * reports back to shareJudged(). Three counters under mutex_ date everything: workCounter_ stamps
 * work, activationCounter_ marks client switches and reconnectGeneration_ outdates timers. stop()
 * ends mining at once, and finishSession() then waits for late answers, disconnects and closes the
 * event log.
 */
#include "cli/mining/mining_coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "core/common/bytes.hpp"
#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

// Upper limit on one sleep in nextWork, which rechecks its conditions after each wake whether or
// not it was notified.
constexpr auto kNextWorkWait = std::chrono::seconds(1);

// Gives values from 0 up to but not including 0.5. Copies of the returned function share one
// engine, so a copy continues the random sequence instead of repeating it.
std::function<double()> uniformJitter() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 0.5)(*engine); };
}

}  // namespace

// Instances have to be owned by a shared_ptr, because the timers reach the coordinator through
// weak_from_this().
std::shared_ptr<MiningCoordinator> MiningCoordinator::create(
    std::shared_ptr<StatisticsStore> stats, std::shared_ptr<JSONLEventWriter> writer,
    MiningCoordinatorSettings settings) {
  return std::make_shared<MiningCoordinator>(Private{}, std::move(stats), std::move(writer),
                                             std::move(settings));
}

// The later initialisers read the members stats_ and settings_, since the parameters have already
// been moved from. Members are initialised in declaration order, so those two must stay declared
// ahead of the members that read them. The ledger's callbacks capture this.
MiningCoordinator::MiningCoordinator(Private, std::shared_ptr<StatisticsStore> stats,
                                     std::shared_ptr<JSONLEventWriter> writer,
                                     MiningCoordinatorSettings settings)
    : stats_(std::move(stats)),
      settings_(std::move(settings)),
      events_(std::move(writer), stats_->snapshot().sessionID, settings_.sensitiveValues),
      difficultyPolicy_(settings_.difficultyRule),
      scheduleQueue_(settings_.scheduleQueue
                         ? settings_.scheduleQueue
                         : makeDelayedTaskQueue("dev.vantorick.donation-schedule")),
      ledger_(ShareLedger::Effects{
          stats_, &events_,
          [this](const std::string& line) { say(ConsoleTopic::rejectedShare, line); },
          [this](MiningRecipient recipient, bool beyondJobTarget, bool accepted,
                 std::string_view reasonKind) {
            shareJudged(recipient, beyondJobTarget, accepted, reasonKind);
          }}) {
  if (!settings_.reconnectJitter) settings_.reconnectJitter = uniformJitter();
}

MiningCoordinator::~MiningCoordinator() = default;

// Leaves activeClient_ alone: a client already in use stays in use until the next activation picks
// from these two.
void MiningCoordinator::setClients(std::shared_ptr<MiningStratumClient> user,
                                   std::shared_ptr<MiningStratumClient> donation) {
  Lock lock(mutex_);
  userClient_ = std::move(user);
  donationClient_ = std::move(donation);
}

void MiningCoordinator::setBeforeStop(std::function<void()> beforeStop) {
  Lock lock(mutex_);
  beforeStop_ = std::move(beforeStop);
}

std::string MiningCoordinator::redact(const std::string& text) const {
  return events_.redact(text);
}

void MiningCoordinator::writeEvent(const std::string& type,
                                   std::map<std::string, std::string> fields) {
  events_.write(type, std::move(fields));
}

void MiningCoordinator::say(ConsoleTopic topic, const std::string& line) {
  if (settings_.console) settings_.console->say(topic, redact(line));
}

// Takes no lock, so the caller has to hold mutex_ for the answer to stay true while it acts on it.
bool MiningCoordinator::guarded(MiningRecipient recipient) const {
  return !stopped_ && recipient == activeRecipient_;
}

std::shared_ptr<MiningStratumClient> MiningCoordinator::clientFor(MiningRecipient recipient) const {
  return recipient == MiningRecipient::donation ? donationClient_ : userClient_;
}

// Raising the counter makes isCurrent() false for work already handed out, and the cleared height
// makes isReplaced() true for it. The counter is raised and not reset, because nextWork() compares
// stamps with the last one a miner saw.
void MiningCoordinator::invalidateWork() {
  ++workCounter_;
  latestHeight_.reset();
  queuedJob_.reset();
}

// Cancelling may come too late for a task that has already begun, so the generation changes as
// well. The donation timeout carries the generation as its token and gives up when it no longer
// matches.
void MiningCoordinator::cancelReconnect() {
  ++reconnectGeneration_;
  if (reconnectWorkItem_) reconnectWorkItem_->cancel();
  reconnectWorkItem_.reset();
}

// Each call takes a new stamp, so making work outdates what was made before in the eyes of
// isCurrent(), even for the same job.
MiningWork MiningCoordinator::makeWork(const ErgoStratumJob& job, MiningRecipient recipient) {
  PoolState& state = pool(recipient);
  const JobShareTarget target =
      difficultyPolicy_.shareTarget(job.target, job.targetClamped, state.difficulty);
  MiningWork work{job,          recipient,         ++workCounter_,
                  target.value, target.difficulty, activationCounter_,
                  std::nullopt};
  // Warns once per difficulty value and not once per job: clamped jobs at difficulty 8 warn on the
  // first one, stay silent while it remains 8, and warn again when it changes to 16.
  if (target.clamped && state.clampWarnedDifficulty != state.difficulty.value) {
    state.clampWarnedDifficulty = state.difficulty.value;
    const std::string text = "share target of job " + job.id + " times difficulty " +
                             numberText(state.difficulty.value) +
                             " is beyond 2^256; mining at the easiest target";
    auto fields = SessionEvents::recipientFields(recipient);
    fields["message"] = text;
    events_.write("share_target_clamped", std::move(fields));
    if (settings_.output) settings_.output->line("warning: " + redact(text));
  }
  return work;
}

// Hands out the recipient's last job again under a new stamp, so that miners pick up a changed
// share target without waiting for the pool. The activation stays the same, so shares found on the
// earlier copy can still be submitted.
void MiningCoordinator::reissueWork(MiningRecipient recipient) {
  const auto& job = pool(recipient).lastJob;
  if (!job || !guarded(recipient)) return;
  queuedJob_ = makeWork(*job, recipient);
  const std::string targetHex = hex(queuedJob_->shareTarget.bigEndianBytes());
  stats_->update([&](MinerSnapshot& s) { s.job.targetHex = targetHex; });
  condition_.notify_all();
}

void MiningCoordinator::shareJudged(MiningRecipient recipient, bool beyondJobTarget, bool accepted,
                                    std::string_view reasonKind) {
  PoolDifficulty& difficulty = pool(recipient).difficulty;
  // A copy is needed because difficulty is a reference that the next line overwrites, and the
  // fallback test compares both states.
  const PoolDifficulty before = difficulty;
  difficulty = difficultyPolicy_.answered(before, beyondJobTarget, accepted, reasonKind);
  if (!DifficultyPolicy::fellBack(before, difficulty)) return;
  const std::string text = "the pool rejected " + std::to_string(kDifficultyFallbackRejections) +
                           " shares in a row that met its target times its difficulty; " +
                           "mining at its target alone (--pool-difficulty fixes the rule)";
  auto warning = SessionEvents::recipientFields(recipient);
  warning["message"] = text;
  events_.write("pool_difficulty_ignored", std::move(warning));
  if (settings_.output) settings_.output->line("warning: " + text);
  // Comes after the new difficulty is stored, since makeWork() reads it from the pool state.
  reissueWork(recipient);
}

void MiningCoordinator::abandonOutstanding(std::optional<MiningRecipient> recipient) {
  ledger_.abandon(recipient);
  // Wakes finishSession(), which may be waiting for the ledger to have no answers outstanding.
  condition_.notify_all();
}

// An authorization without a job, or the reverse, leaves the timeout running. The flag is set
// besides cancelling the timer because a timeout task that has already started checks
// donationReady_ before it reports a failure.
void MiningCoordinator::readinessCheck() {
  if (donationAuthorized_ && donationJobReceived_) {
    donationReady_ = true;
    if (donationTimeoutWorkItem_) donationTimeoutWorkItem_->cancel();
    donationTimeoutWorkItem_.reset();
  }
}

// With expected set, the switch happens only if that recipient is still active, so a decision made
// before the lock was taken cannot undo a newer switch. The token is read after switchClient() has
// raised the generation and ties the donation timeout to this very activation.
void MiningCoordinator::activate(MiningRecipient recipient, bool switched,
                                 std::optional<MiningRecipient> expected) {
  std::uint64_t token = 0;
  {
    Lock lock(mutex_);
    if (stopped_ || (expected && *expected != activeRecipient_)) return;
    auto picked = clientFor(recipient);
    if (!picked) {
      lock.unlock();
      if (recipient == MiningRecipient::donation) donationFailed("configuration");
      return;
    }
    switchClient(recipient, std::move(picked), switched);
    token = reconnectGeneration_;
  }
  if (recipient == MiningRecipient::donation) startDonationTimeout(token);
}

// The caller holds mutex_. The order matters: old shares are abandoned while activeRecipient_
// still names their owner, the counters move before the new client can deliver a job, and the
// statistics are cleared before connect() so that they cannot wipe what the new connection
// reports. Picking the client already in use skips the abandoning and the disconnect but still
// counts as a new activation and connects again.
void MiningCoordinator::switchClient(MiningRecipient recipient,
                                     std::shared_ptr<MiningStratumClient> picked, bool switched) {
  auto old = activeClient_;
  // Nothing more is read from a client switched away from: its shares stay unanswered.
  if (old && old != picked) abandonOutstanding(activeRecipient_);
  activeClient_ = picked;
  ++activationCounter_;
  activeRecipient_ = recipient;
  invalidateWork();
  reconnectAttempt_ = 0;
  cancelReconnect();
  donationAuthorized_ = donationJobReceived_ = donationReady_ = false;
  donationFailureInProgress_ = false;
  if (donationTimeoutWorkItem_) donationTimeoutWorkItem_->cancel();
  donationTimeoutWorkItem_.reset();
  condition_.notify_all();
  if (old && old != picked) old->disconnect();
  stats_->setActiveMiningRecipient(recipient, switched);
  stats_->update([](MinerSnapshot& s) {
    s.poolConnected = false;
    s.job = JobStatistics{};
    s.state = MinerState::starting;
    s.lastError.reset();
  });
  picked->connect();
}

// The lock was free between activate() and here, so the recipient and token are checked again
// before the timer is set. The task holds a weak pointer, so a pending timeout does not keep the
// coordinator alive.
void MiningCoordinator::startDonationTimeout(std::uint64_t token) {
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  Lock lock(mutex_);
  if (stopped_ || activeRecipient_ != MiningRecipient::donation || token != reconnectGeneration_) {
    return;
  }
  if (donationTimeoutWorkItem_) donationTimeoutWorkItem_->cancel();
  donationTimeoutWorkItem_ = scheduleQueue_->after(settings_.donationTimeoutSeconds, [weak, token] {
    const auto self = weak.lock();
    if (!self) return;
    {
      // The same checks run when the timer fires, as a switch, a stop or a ready donation pool may
      // have come first. The inner scope releases mutex_ before donationFailed() locks it.
      Lock inner(self->mutex_);
      if (self->stopped_ || self->activeRecipient_ != MiningRecipient::donation ||
          token != self->reconnectGeneration_ || self->donationReady_) {
        return;
      }
    }
    self->donationFailed("timeout");
  });
}

void MiningCoordinator::donationFailed(const std::string& reason) {
  {
    Lock lock(mutex_);
    if (stopped_ || activeRecipient_ != MiningRecipient::donation || donationFailureInProgress_) {
      return;
    }
    // Lets one failure through per activation: a timeout and another error arriving together are
    // recorded once. switchClient() clears the flag.
    donationFailureInProgress_ = true;
    stats_->recordDonationFailure();
    events_.write("donation_window_failed",
                  {{"cycle", numberText(currentCycleIndex_)},
                   {"donation_percent", numberText(settings_.donationSchedule.percent())},
                   {"reason", reason}});
  }
  // scheduledRecipient_ still says donation after this, so the end of the window is logged at its
  // boundary although the user is being mined for already.
  activate(MiningRecipient::user, true, MiningRecipient::donation);
}

void MiningCoordinator::startSchedule() {
  const MiningRecipient first = settings_.donationSchedule.recipient(0);
  {
    Lock lock(mutex_);
    // A start time that is already set makes a second call do nothing, so the schedule has a
    // single origin.
    if (stopped_ || scheduleStartedAt_) return;
    scheduleStartedAt_ = settings_.uptime();
    scheduledRecipient_ = first;
    currentCycleIndex_ = 0;
    stats_->configureDonation(settings_.donationSchedule.percent(), first);
    if (first == MiningRecipient::donation) {
      events_.write(
          "donation_window_started",
          {{"cycle", "0"}, {"donation_percent", numberText(settings_.donationSchedule.percent())}});
    }
  }
  activate(first, false, std::nullopt);
  if (settings_.automaticallySchedules) scheduleBoundary();
}

// Sets one timer for the next boundary, and that timer sets the following one. Delays are worked
// out from the start time and not added up, so a late timer does not shift later windows: with a
// boundary at 100 s and 97.5 s elapsed it waits 2.5 s. Without a next boundary no timer is set.
void MiningCoordinator::scheduleBoundary() {
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  Lock lock(mutex_);
  if (stopped_ || !scheduleStartedAt_) return;
  const double elapsed = std::max(0.0, settings_.uptime() - *scheduleStartedAt_);
  const auto next = settings_.donationSchedule.nextBoundary(elapsed);
  if (!next) return;
  if (boundaryWorkItem_) boundaryWorkItem_->cancel();
  boundaryWorkItem_ = scheduleQueue_->after(std::max(0.0, *next - elapsed), [weak] {
    const auto self = weak.lock();
    if (!self) return;
    double elapsedNow = 0;
    {
      Lock inner(self->mutex_);
      if (!self->scheduleStartedAt_ || self->stopped_) return;
      elapsedNow = self->settings_.uptime() - *self->scheduleStartedAt_;
    }
    // The tiny addition puts a wake that lands exactly on a boundary past it: 100 s is looked up
    // as 100.000001 s and so falls in the window that begins there.
    self->applySchedule(std::max(0.0, elapsedNow) + 0.000001);
    self->scheduleBoundary();
  });
}

// Expects one call per boundary: it ends a previous donation window and starts a new one without
// checking that they differ, so a second call inside the same window would log both events again.
void MiningCoordinator::applySchedule(double seconds) {
  const auto& schedule = settings_.donationSchedule;
  if (schedule.percent() < 1) return;
  const MiningRecipient recipient = schedule.recipient(seconds);
  const std::int64_t cycle = schedule.cycleIndex(seconds);
  const std::string percent = numberText(schedule.percent());
  MiningRecipient previousActive;
  {
    Lock lock(mutex_);
    if (stopped_) return;
    const MiningRecipient previousScheduled = scheduledRecipient_;
    const std::int64_t previousCycle = currentCycleIndex_;
    previousActive = activeRecipient_;
    scheduledRecipient_ = recipient;
    currentCycleIndex_ = cycle;
    if (previousScheduled == MiningRecipient::donation) {
      events_.write("donation_window_ended",
                    {{"cycle", numberText(previousCycle)}, {"donation_percent", percent}});
    }
    stats_->setDonationScheduledRecipient(recipient);
    if (recipient == MiningRecipient::donation) {
      events_.write("donation_window_started",
                    {{"cycle", numberText(cycle)}, {"donation_percent", percent}});
    }
  }
  // Compares with the recipient really active, not the scheduled one. After a failed donation
  // window the user is already active, and the boundary back to the user needs no reconnect.
  if (previousActive != recipient) activate(recipient, true, previousActive);
}

// The queued work is copied and left in place, so several miners, each with its own seen, get the
// same work. Only the newest is kept: a miner at stamp 5 that returns after 6 and 7 were made
// receives 7 alone. The call blocks until there is newer work and returns nothing once stopped, as
// stop() empties the queue.
std::optional<MiningWork> MiningCoordinator::nextWork(std::uint64_t& seen) {
  Lock lock(mutex_);
  for (;;) {
    if (queuedJob_ && queuedJob_->stamp > seen) {
      seen = queuedJob_->stamp;
      return *queuedJob_;
    }
    if (stopped_) return std::nullopt;
    condition_.wait_for(lock, kNextWorkWait);
  }
}

// The strict test: a newer stamp alone makes work outdated. isReplaced() is the looser one.
bool MiningCoordinator::isCurrent(const MiningWork& work) {
  Lock lock(mutex_);
  return !stopped_ && activeRecipient_ == work.recipient && workCounter_ == work.stamp;
}

// Work at stamp 6 is not replaced merely because stamp 7 exists: with the same activation and
// height, and replacingStamp_ no higher than 6, the client decides whether it still takes shares
// for the job. An empty latestHeight_ differs from any height, so invalidated work counts as
// replaced. The client is asked after mutex_ is released.
bool MiningCoordinator::isReplaced(const MiningWork& work) {
  std::shared_ptr<MiningStratumClient> client;
  {
    Lock lock(mutex_);
    if (stopped_ || activeRecipient_ != work.recipient || activationCounter_ != work.activation ||
        replacingStamp_ > work.stamp || latestHeight_ != work.job.height || !activeClient_) {
      return true;
    }
    client = activeClient_;
  }
  return !client->takesSharesFor(work.job);
}

std::uint64_t MiningCoordinator::addWorkObserver(std::function<void()> observer) {
  std::lock_guard lock(observersMutex_);
  const std::uint64_t token = ++nextObserverToken_;
  workObservers_.emplace(token, std::make_shared<std::function<void()>>(std::move(observer)));
  return token;
}

// Does not wait for a notification in progress, so the observer may still run once after this
// returns and what it captures has to last that long.
void MiningCoordinator::removeWorkObserver(std::uint64_t token) {
  std::lock_guard lock(observersMutex_);
  workObservers_.erase(token);
}

// Observers run on a copied list with the lock released, so they may add or remove observers
// themselves. The shared pointers keep a function alive if it is removed meanwhile.
void MiningCoordinator::notifyWorkObservers() {
  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    std::lock_guard lock(observersMutex_);
    for (const auto& [token, observer] : workObservers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)();
}

// Sends a share in three steps: the ledger is told that a send begins, the client sends without
// mutex_ held, and the ledger then gets the share under its id. Announcing it first matters
// because the pool's answer can arrive before the id is recorded here. Throws when stopped or when
// the client was switched since the work was made.
std::int64_t MiningCoordinator::submit(const MiningWork& work, std::uint64_t nonce,
                                       bool meetsJobTarget) {
  std::shared_ptr<MiningStratumClient> client;
  {
    Lock lock(mutex_);
    // A job replaced without clean_jobs still takes shares: the client knows which do.
    if (stopped_ || activeRecipient_ != work.recipient || activationCounter_ != work.activation ||
        !activeClient_) {
      throw StratumError::notReady();
    }
    client = activeClient_;
    ledger_.sendStarted(work.recipient);
  }
  std::int64_t id = 0;
  std::optional<std::size_t> position;
  try {
    id = client->submit(work.job, nonce);
    position = client->positionOf(work.job);
  } catch (...) {
    Lock lock(mutex_);
    // Balances sendStarted(), so that the ledger does not go on counting a send that failed.
    ledger_.sendFailed(work.recipient);
    throw;
  }
  Lock lock(mutex_);
  // An answer that came early is settled now, except after finishSession() has closed the session.
  ledger_.sent({work.recipient, work.job.source, id},
               {!meetsJobTarget, work.device, nonce, position},
               /*settleEarlyAnswer=*/!stopFinalized_);
  return id;
}

// For shares that were not sent: they go straight to the ledger and no answer is awaited.
void MiningCoordinator::recordStale(const MiningWork& work, std::uint64_t nonce,
                                    const std::string& reason) {
  ledger_.recordUnsent(work.recipient, work.device, work.job.id, nonce, reason);
}

void MiningCoordinator::workExhausted(const MiningWork& work, std::uint64_t noncesSearched,
                                      bool firstTime) {
  const std::string text = "nonce space of job " + work.job.id + " is used up (" +
                           numberText(noncesSearched) +
                           " nonces); waiting for new work from the pool";
  Lock lock(mutex_);
  // Newer work may have arrived while the miner was finishing, and then neither the exhausted
  // state nor a refresh applies.
  if (stopped_ || activeRecipient_ != work.recipient || workCounter_ != work.stamp) return;
  stats_->update([](MinerSnapshot& s) { s.state = MinerState::exhausted; });
  if (firstTime) {
    auto fields = SessionEvents::recipientFields(work.recipient);
    fields["id"] = work.job.id;
    fields["height"] = numberText(work.job.height);
    fields["nonces"] = numberText(noncesSearched);
    events_.write("job_exhausted", std::move(fields));
    if (settings_.output) settings_.output->line("warning: " + redact(text));
  }
  // Runs for repeated reports too, and each one restarts the refresh delay.
  scheduleRefresh(work);
}

// A pool that sends nothing new is asked for fresh work on a new connection.
void MiningCoordinator::scheduleRefresh(const MiningWork& work) {
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  const std::uint64_t stamp = work.stamp;
  const MiningRecipient recipient = work.recipient;
  if (refreshWorkItem_) refreshWorkItem_->cancel();
  refreshWorkItem_ =
      scheduleQueue_->after(settings_.exhaustedRefreshSeconds, [weak, stamp, recipient] {
        const auto self = weak.lock();
        if (!self) return;
        Lock inner(self->mutex_);
        // New work raises workCounter_, so a pool that sent a job in the meantime is not
        // reconnected.
        if (self->stopped_ || self->activeRecipient_ != recipient || self->workCounter_ != stamp ||
            !self->activeClient_) {
          return;
        }
        self->refreshWorkItem_.reset();
        // Shares sent on the old connection are given up before the new one is opened.
        self->abandonOutstanding(recipient);
        self->events_.write("pool_refresh", SessionEvents::recipientFields(recipient));
        self->activeClient_->connect();
      });
}

bool MiningCoordinator::isLatestHeight(std::int64_t height) {
  Lock lock(mutex_);
  return !stopped_ && latestHeight_ == height;
}

// Accepts either height: for 100 and 101 it is true while the latest is 100 or 101, and false at
// 102 or when no height is known.
bool MiningCoordinator::isLatestHeight(std::int64_t height, std::int64_t next) {
  Lock lock(mutex_);
  return !stopped_ && latestHeight_ && (*latestHeight_ == height || *latestHeight_ == next);
}

bool MiningCoordinator::isStopped() {
  Lock lock(mutex_);
  return stopped_;
}

MiningRecipient MiningCoordinator::activeRecipient() {
  Lock lock(mutex_);
  return activeRecipient_;
}

void MiningCoordinator::emitStatisticsSample() {
  {
    Lock lock(mutex_);
    if (stopped_) return;
  }
  const MinerSnapshot snapshot = stats_->refresh();
  events_.write("statistics_sample", snapshot.eventFields());
}

// Safe to repeat, as later calls return at once. The flag is set before the timers are cancelled,
// so a task already waiting for mutex_ finds it and does nothing.
void MiningCoordinator::stop() {
  Lock lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  cancelReconnect();
  for (auto* item : {&boundaryWorkItem_, &donationTimeoutWorkItem_, &refreshWorkItem_}) {
    if (*item) (*item)->cancel();
    item->reset();
  }
  queuedJob_.reset();
  latestHeight_.reset();
  condition_.notify_all();
  // Released first because observers may call methods such as isCurrent(), which lock mutex_.
  lock.unlock();
  notifyWorkObservers();
  // The clients stay connected until finishSession, so answers to shares already sent
  // can still arrive.
}

// Closes the session once, however many threads call it. The final statistics are taken after the
// clients are disconnected and beforeStop has run, so the closing event includes what both
// changed.
void MiningCoordinator::finishSession() {
  stop();
  std::function<void()> beforeStop;
  {
    Lock lock(mutex_);
    // The first caller passes straight through, while a second one sleeps until the first has
    // finished and then returns.
    condition_.wait(lock, [this] { return stopFinalized_ || !stopFinalizing_; });
    if (stopFinalized_) return;
    stopFinalizing_ = true;
    // Answers to shares already sent get a short grace period.
    condition_.wait_for(lock, std::chrono::duration<double>(settings_.replyGraceSeconds),
                        [this] { return !ledger_.awaitsAnswers(); });
    abandonOutstanding(std::nullopt);
    for (const auto& client : {userClient_, donationClient_}) {
      if (client) client->disconnect();
    }
    beforeStop = beforeStop_;
  }
  // Called on a copy without mutex_, so the callback may use the coordinator.
  if (beforeStop) beforeStop();
  stats_->finishDonationTiming();
  stats_->update([](MinerSnapshot& s) {
    s.state = MinerState::stopped;
    s.poolConnected = false;
  });
  const MinerSnapshot snapshot = stats_->refresh();
  events_.finish("session_ended", snapshot.eventFields());
  Lock lock(mutex_);
  // Set after the closing event is written, so callers that waited return to a complete log.
  stopFinalized_ = true;
  stopFinalizing_ = false;
  condition_.notify_all();
}

}  // namespace vantorick
