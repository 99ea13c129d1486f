/*
 * Runs a list of pool clients as one client, so the caller keeps one stream of events while the
 * pool behind it changes. Events enter through the handlers made in create, and onEvent sorts them
 * by position into active, probe or ignored. Connections without a job, the periodic check, a
 * returned first pool and an operator's request all lead to moveTo, which raises the epoch and
 * resets the per-pool state but opens no connection. Connects, disconnects, submits and observer
 * calls run after state_ is released, because they may call back into this object.
 */
#include "core/pools/pool_failover.hpp"

#include <algorithm>
#include <type_traits>

#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

// Bounds what is held for a probe that has not authorized yet; onProbeEvent drops events beyond
// it.
constexpr std::size_t kMaximumProbeEvents = 64;
constexpr std::size_t kMaximumEarlyAnswers = 64;

std::string seconds(double value) {
  return numberText(value) + " s";
}

}  // namespace

// The object must exist before its pools, because each handler needs a weak pointer to it. A
// strong one would form a cycle with any client that keeps its handler. An event that arrives
// after the list is gone is dropped.
std::shared_ptr<PoolFailover> PoolFailover::create(std::size_t count, const PoolFactory& factory,
                                                   Observer observer,
                                                   PoolFailoverSettings settings) {
  auto failover =
      std::make_shared<PoolFailover>(Private{}, std::move(observer), std::move(settings));
  const std::weak_ptr<PoolFailover> weak = failover;
  for (std::size_t position = 0; position < count; ++position) {
    failover->pools_.push_back(factory(position, [weak, position](const StratumEventValue& event) {
      const auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->events_);
      self->onEvent(position, event);
    }));
  }
  return failover;
}

PoolFailover::PoolFailover(Private, Observer observer, PoolFailoverSettings settings)
    : observer_(std::move(observer)),
      settings_(std::move(settings)),
      timers_(makeDelayedTaskQueue("dev.vantorick.pool-failover")),
      answeredEarly_(kMaximumEarlyAnswers) {}

PoolFailover::~PoolFailover() {
  std::lock_guard lock(state_);
  for (auto* task : {&probeTask_, &checkTask_}) {
    if (*task) (*task)->cancel();
  }
}

std::size_t PoolFailover::activePosition() const {
  std::lock_guard lock(state_);
  return active_;
}

// After a move this still names the pool that was left, until connect or a Connected event clears
// leftHost_.
std::string PoolFailover::host() const {
  std::lock_guard lock(state_);
  return leftHost_ ? *leftHost_ : pools_[active_]->host();
}

void PoolFailover::connect() {
  std::shared_ptr<MiningStratumClient> pool;
  {
    std::lock_guard lock(state_);
    running_ = true;
    leftHost_.reset();
    pool = pools_[active_];
    sawJob_ = authorized_ = false;
    lastJobAt_.reset();
    lastAnswerAt_.reset();
    pending_.clear();
    answeredEarly_.clear();
    scheduleProbe();
  }
  // Called outside the block above because scheduleCheck locks state_ itself, and the mutex is not
  // recursive.
  scheduleCheck();
  pool->connect();
}

// Stops both timers and disconnects the whole list, since a probe may have the first pool open
// besides the active one. The active position and epoch stay, so a later connect resumes with the
// same pool.
void PoolFailover::disconnect() {
  {
    std::lock_guard lock(state_);
    running_ = false;
    probing_ = false;
    probeEvents_.clear();
    pending_.clear();
    for (auto* task : {&probeTask_, &checkTask_}) {
      if (*task) (*task)->cancel();
      task->reset();
    }
  }
  for (const auto& pool : pools_) pool->disconnect();
}

// Sends without holding state_, so an answer may be handled on another thread before the id is
// known here. sendStarted and sendEnded bracket the send on both the normal and the throwing path.
std::int64_t PoolFailover::submit(const ErgoStratumJob& job, std::uint64_t nonce) {
  std::shared_ptr<MiningStratumClient> pool;
  {
    std::lock_guard lock(state_);
    // A job of another pool (one switched away from) is never sent to this one.
    if (!running_ || job.source != epoch_) throw StratumError::notReady();
    pool = pools_[active_];
    answeredEarly_.sendStarted();
  }
  std::int64_t id = 0;
  try {
    id = pool->submit(job, nonce);
  } catch (...) {
    std::lock_guard lock(state_);
    answeredEarly_.sendEnded();
    throw;
  }
  std::lock_guard lock(state_);
  // A share becomes pending only if its answer has not already come and no move happened during
  // the send. Otherwise check would wait for an answer that was already handled or belongs to a
  // pool that was left.
  if (job.source == epoch_ && !answeredEarly_.take(id)) pending_.emplace(id, settings_.clock());
  answeredEarly_.sendEnded();
  return id;
}

bool PoolFailover::takesSharesFor(const ErgoStratumJob& job) const {
  std::shared_ptr<MiningStratumClient> pool;
  {
    std::lock_guard lock(state_);
    if (!running_ || job.source != epoch_) return false;
    pool = pools_[active_];
  }
  return pool->takesSharesFor(job);
}

// positions_ is indexed by epoch, so a job from a pool since left still finds its origin. After a
// first move to position 1 it holds 0, 0, 1: source 1 gives 0 and source 2 gives 1.
std::optional<std::size_t> PoolFailover::positionOf(const ErgoStratumJob& job) const {
  std::lock_guard lock(state_);
  if (job.source >= positions_.size()) return std::nullopt;
  return positions_[job.source];
}

// Empties the pending shares and returns their ids for the Disconnected event that reports them
// unanswered. The caller holds state_.
std::vector<std::int64_t> PoolFailover::takePending() {
  std::vector<std::int64_t> ids;
  for (const auto& [id, sentAt] : pending_) ids.push_back(id);
  pending_.clear();
  answeredEarly_.clear();
  return ids;
}

// The role is decided under state_, which is released before the handlers lock it again. Once a
// move has changed active_, late events from the pool that was left are ignored.
void PoolFailover::onEvent(std::size_t position, const StratumEventValue& event) {
  Role role = Role::ignored;
  {
    std::lock_guard lock(state_);
    if (running_ && position == active_) {
      role = Role::active;
    } else if (running_ && probing_ && position == 0) {
      role = Role::probe;
    }
  }
  if (role == Role::active) onActiveEvent(event);
  if (role == Role::probe) onProbeEvent(event);
}

// Updates the health state that check reads, then forwards the event. Jobs, answers and
// disconnects go out as copies stamped with the current epoch, which submit later compares with a
// job's source.
void PoolFailover::onActiveEvent(const StratumEventValue& event) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        const auto now = settings_.clock();
        if constexpr (std::is_same_v<T, StratumEvent::Connected>) {
          std::lock_guard lock(state_);
          leftHost_.reset();
          sawJob_ = authorized_ = false;
          lastJobAt_.reset();
          lastAnswerAt_.reset();
        } else if constexpr (std::is_same_v<T, StratumEvent::Authorized>) {
          std::lock_guard lock(state_);
          authorized_ = true;
          if (!lastJobAt_) lastJobAt_ = now;  // a pool that never sends a job is hung too
        } else if constexpr (std::is_same_v<T, StratumEvent::Job>) {
          StratumEvent::Job tagged = value;
          {
            std::lock_guard lock(state_);
            sawJob_ = true;
            // A job proves the pool useful, so failed connections count only when they come in a
            // row.
            failures_ = 0;
            lastJobAt_ = now;
            tagged.job.source = epoch_;
          }
          observer_.forward(tagged);
          return;
        } else if constexpr (std::is_same_v<T, StratumEvent::ShareResult>) {
          StratumEvent::ShareResult tagged = value;
          {
            std::lock_guard lock(state_);
            lastAnswerAt_ = now;
            // No pending entry can mean that submit has not returned yet, so the id is kept for
            // submit to find.
            if (pending_.erase(value.id) == 0) answeredEarly_.keep(value.id, {});
            tagged.source = epoch_;
          }
          observer_.forward(tagged);
          return;
        } else if constexpr (std::is_same_v<T, StratumEvent::Disconnected>) {
          std::optional<std::size_t> next;
          StratumEvent::Disconnected tagged = value;
          {
            std::lock_guard lock(state_);
            tagged.source = epoch_;
            pending_.clear();
            answeredEarly_.clear();
            authorized_ = false;
            lastJobAt_.reset();
            // A connection that delivered a job does not add to the count. With failedAttempts at
            // 3, the third jobless disconnect in a row triggers the move.
            if (!sawJob_) ++failures_;
            sawJob_ = false;
            if (pools_.size() > 1 && failures_ >= settings_.failedAttempts) {
              // Wraps around, so the last of three pools (position 2) is followed by position 0.
              next = (active_ + 1) % pools_.size();
            }
          }
          if (next) {
            StratumEvent::Disconnected ended = value;
            ended.next = StratumEvent::Disconnected::Next::tryAtOnce;
            moveTo(*next,
                   std::to_string(settings_.failedAttempts) +
                       " connections in a row gave no job: " + value.reason,
                   std::move(ended));
            return;
          }
          observer_.forward(tagged);
          return;
        }
        observer_.forward(event);
      },
      event);
}

// Handles the first pool while a backup is still in use. Its events are held back until it
// authorizes; a disconnect before that drops them and arms the next try.
void PoolFailover::onProbeEvent(const StratumEventValue& event) {
  if (std::holds_alternative<StratumEvent::Connected>(event)) return;
  if (std::holds_alternative<StratumEvent::Disconnected>(event)) {
    std::lock_guard lock(state_);
    probing_ = false;
    probeEvents_.clear();
    scheduleProbe();
    return;
  }
  if (!std::holds_alternative<StratumEvent::Authorized>(event)) {
    std::lock_guard lock(state_);
    if (probeEvents_.size() < kMaximumProbeEvents) probeEvents_.push_back(event);
    return;
  }
  // The first pool has subscribed and authorized: it takes over without a gap.
  std::vector<StratumEventValue> held;
  std::vector<std::int64_t> unanswered;
  std::shared_ptr<MiningStratumClient> backup;
  {
    std::lock_guard lock(state_);
    probing_ = false;
    held = std::move(probeEvents_);
    probeEvents_.clear();
    // Taken before the backup is disconnected and moveTo clears the map, so the unanswered ids
    // reach the event below.
    unanswered = takePending();
    backup = pools_[active_];
  }
  backup->disconnect();
  // The move comes before the replay, so that held jobs are stamped with the new epoch and submit
  // accepts them.
  moveTo(0, "the first pool is back",
         StratumEvent::Disconnected{"switching back to the first pool", std::move(unanswered),
                                    DisconnectCause::other,
                                    StratumEvent::Disconnected::Next::replaced});
  // Connected and Authorized were not held, so they are replayed first, ahead of the held events,
  // in the order a fresh connection would give. Connected also resets the job and answer state,
  // which must not happen after a held job.
  onActiveEvent(StratumEvent::Connected{});
  onActiveEvent(StratumEvent::Authorized{});
  for (const auto& value : held) onActiveEvent(value);
}

// Holds events_ throughout, so no pool event or timer check runs between leaving the old pool and
// moving.
bool PoolFailover::switchTo(std::size_t position, bool stay) {
  std::lock_guard events(events_);
  std::vector<std::int64_t> unanswered;
  std::vector<std::shared_ptr<MiningStratumClient>> left;
  bool running = false;
  std::uint64_t source = 0;
  {
    std::lock_guard lock(state_);
    stay_ = stay;
    if (position == active_) {
      if (stay && probeTask_) probeTask_->cancel();
      if (stay) probeTask_.reset();
      // Does nothing when `stay` is set or the first pool is active; otherwise it arms the probe
      // that an earlier `stay` had suppressed.
      scheduleProbe();
      return false;
    }
    running = running_;
    if (running) left.push_back(pools_[active_]);
    // A probe of the first pool under way ends too: a move there starts a fresh connection.
    if (probing_ && active_ != 0) left.push_back(pools_[0]);
    probing_ = false;
    probeEvents_.clear();
    unanswered = takePending();
    source = epoch_;
  }
  for (const auto& pool : left) pool->disconnect();
  // A list that is not running has no ended connection to report, so only the switch is announced
  // and the next connect uses the new position.
  moveTo(position, "asked by the operator",
         StratumEvent::Disconnected{
             "left for pool " + std::to_string(position + 1) + " as the operator asked",
             std::move(unanswered), DisconnectCause::other,
             StratumEvent::Disconnected::Next::tryAtOnce, source},
         /*asked=*/true, /*forward=*/running);
  return true;
}

// Changes the active pool in one step under state_, then reports outside it. It does not connect:
// the ended event tells the receiver whether to try at once or that the pool was replaced.
void PoolFailover::moveTo(std::size_t position, const std::string& reason,
                          StratumEvent::Disconnected ended, bool asked, bool forward) {
  std::size_t from = 0;
  {
    std::lock_guard lock(state_);
    if (!asked) stay_ = false;  // the operator's choice is gone with the pool it kept
    from = active_;
    leftHost_ = pools_[from]->host();
    ended.source = epoch_;  // the connection that ended is the old epoch's
    active_ = position;
    ++epoch_;
    // Appended together with the epoch increase, so positions_[epoch_] is the active position.
    positions_.push_back(position);
    failures_ = 0;
    sawJob_ = authorized_ = false;
    lastJobAt_.reset();
    lastAnswerAt_.reset();
    pending_.clear();
    answeredEarly_.clear();
    // On a move between backups without `stay`, a waiting probe timer is kept, so the move does
    // not postpone the next look at the first pool.
    if (position == 0 || stay_) {
      probing_ = false;
      probeEvents_.clear();
      if (probeTask_) probeTask_->cancel();
      probeTask_.reset();
    }
    scheduleProbe();
  }
  // The ended connection first: the operator reads why, then where the miner goes.
  if (forward) observer_.forward(ended);
  if (observer_.switched) observer_.switched(PoolSwitch{from, position, reason});
}

void PoolFailover::scheduleProbe() {
  // A set probeTask_ means that a timer is already waiting, so repeated calls do not stack probes.
  if (!running_ || active_ == 0 || probing_ || probeTask_ || stay_) return;
  const std::weak_ptr<PoolFailover> weak = weak_from_this();
  probeTask_ = timers_->after(settings_.primaryRetrySeconds, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    std::lock_guard events(self->events_);
    {
      std::lock_guard lock(self->state_);
      self->probeTask_.reset();
      // Checked again because a disconnect, a move or a `stay` may have come between the timer
      // firing and the locks being taken.
      if (!self->running_ || self->active_ == 0 || self->probing_ || self->stay_) return;
      self->probing_ = true;
      self->probeEvents_.clear();
    }
    self->pools_[0]->connect();
  });
}

void PoolFailover::scheduleCheck() {
  const std::weak_ptr<PoolFailover> weak = weak_from_this();
  std::lock_guard lock(state_);
  if (!running_ || checkTask_) return;
  checkTask_ = timers_->after(settings_.checkSeconds, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard events(self->events_);
      {
        std::lock_guard lock(self->state_);
        self->checkTask_.reset();
      }
      self->check();
      if (self->observer_.checked) self->observer_.checked();
    }
    // Each check arms the next one only after it has finished and events_ is released, so checks
    // never overlap. After a disconnect, scheduleCheck sees running_ false and the chain ends.
    self->scheduleCheck();
  });
}

// Decides under state_ whether the authorized pool is hung, then disconnects and reports it after
// releasing the lock. Silence on both jobs and answers is tested first, then shares left
// unanswered.
void PoolFailover::check() {
  std::string reason;
  std::vector<std::int64_t> unanswered;
  std::shared_ptr<MiningStratumClient> pool;
  std::size_t next = 0;
  std::uint64_t source = 0;
  {
    std::lock_guard lock(state_);
    if (!running_ || !authorized_) return;
    const auto now = settings_.clock();
    const auto elapsed = [&](Clock::time_point since) {
      return std::chrono::duration<double>(now - since).count();
    };
    // A pool that answers is alive, whether or not it has a new job: blocks can be minutes
    // apart, and not every pool sends its job again meanwhile.
    std::optional<Clock::time_point> lastHeard = lastJobAt_;
    if (lastHeard && lastAnswerAt_) lastHeard = std::max(*lastHeard, *lastAnswerAt_);
    if (lastHeard && elapsed(*lastHeard) >= settings_.jobSilenceSeconds) {
      reason = "no job and no answer for " + seconds(settings_.jobSilenceSeconds);
    } else if (!pending_.empty()) {
      auto since = pending_.begin()->second;
      for (const auto& [id, sentAt] : pending_) since = std::min(since, sentAt);
      // The wait counts from the oldest pending share or the last answer, whichever is later. With
      // a 60 s limit, a share sent at 0 s and another answer at 30 s, the pool counts as hung at
      // 90 s.
      if (lastAnswerAt_) since = std::max(since, *lastAnswerAt_);
      if (elapsed(since) >= settings_.answerSilenceSeconds) {
        reason = "no answer to " + std::to_string(pending_.size()) + " shares for " +
                 seconds(settings_.answerSilenceSeconds);
      }
    }
    if (reason.empty()) return;
    unanswered = takePending();
    // Keeps later checks from reporting the same connection again until a new one authorizes.
    authorized_ = false;
    lastJobAt_.reset();
    pool = pools_[active_];
    next = (active_ + 1) % pools_.size();
    source = epoch_;
  }
  pool->disconnect();
  // Built here because a client's own disconnect sends no event, so the receiver would otherwise
  // not learn that the connection ended.
  StratumEvent::Disconnected ended{"pool hung: " + reason, std::move(unanswered),
                                   DisconnectCause::timeout,
                                   StratumEvent::Disconnected::Next::tryAtOnce, source};
  if (pools_.size() > 1) {
    moveTo(next, "hung: " + reason, std::move(ended));
  } else {
    // With a single pool there is nowhere to move: the epoch stays, and the event asks for a new
    // try at the same pool.
    observer_.forward(ended);
  }
}

}  // namespace vantorick
