// The coordinator's handlers of its pools' events, one per kind, and the reconnects that
// follow an ended connection.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "cli/mining/mining_coordinator.hpp"
#include "core/common/backoff.hpp"
#include "core/common/bytes.hpp"
#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

// Exponential back-off (1, 2, 4 ... 30 s) for the same pool; another pool at once; plus jitter.
double reconnectDelay(StratumEvent::Disconnected::Next next, std::int64_t attempt, double jitter) {
  // `attempt` counts from 0, so the first retry of a pool waits about 1 s and the third (`attempt`
  // 2) about 4 s. Other values of `next` skip the back-off and leave only the jitter.
  const double backoff =
      next == StratumEvent::Disconnected::Next::retry ? exponentialBackoff(1, attempt, 30) : 0.0;
  // The jitter comes from a replaceable function, so it is clamped here: a wait of 4 s with jitter
  // 0.3 becomes 4.3 s, and a function returning 7 still adds only 0.5 s.
  return backoff + std::clamp(jitter, 0.0, 0.5);
}

// Builds the operator's line for an ended connection that will be tried again. `Next::replaced`
// does not get this far, because userDisconnected returns before calling it.
std::string disconnectLine(const StratumEvent::Disconnected& ended, const std::string& host,
                           bool wasUp, double delay) {
  const std::string where = host.empty() ? "the pool" : host;
  // The delay is rounded to whole seconds for display only, so 4.3 s reads as "4 s"; the timer
  // gets the exact value.
  const std::string retry = ended.next == StratumEvent::Disconnected::Next::retry
                                ? "; retrying in " + std::to_string(std::lround(delay)) + " s"
                                : "; trying again at once";
  // The kind of failure first (refused, DNS, TLS verification, time-out...), then its words.
  const std::string why = ended.cause == DisconnectCause::other
                              ? ended.reason
                              : std::string(text(ended.cause)) + " (" + ended.reason + ")";
  return (wasUp ? "pool: disconnected from " : "pool: cannot connect to ") + where + ": " + why +
         retry;
}

}  // namespace

void MiningCoordinator::handle(const StratumEventValue& event, MiningRecipient recipient) {
  // Overload resolution picks the handler from the event's type, so a new kind of event does not
  // compile until it has its own `on`. The handlers lock mutex_, which is not recursive, so the
  // caller must not hold it.
  std::visit([&](const auto& value) { on(value, recipient); }, event);
}

void MiningCoordinator::on(const StratumEvent::Connected&, MiningRecipient recipient) {
  Lock lock(mutex_);
  if (!guarded(recipient)) return;
  PoolState& state = pool(recipient);
  // Every connection starts at difficulty 1 until the pool says otherwise.
  state.difficulty = DifficultyPolicy::connected(state.difficulty);
  // The remembered job belonged to the connection before this one, so none is on record until the
  // new connection delivers its own.
  state.lastJob.reset();
  // Read and cleared by userDisconnected, which uses it to tell a dropped connection from one that
  // never came up.
  if (recipient == MiningRecipient::user) userConnectionUp_ = true;
  stats_->update([](MinerSnapshot& s) {
    s.poolConnected = true;
    s.state = MinerState::starting;
    s.lastError.reset();
    s.reconnectAt.reset();
  });
  events_.write("pool_connected", SessionEvents::recipientFields(recipient));
}

void MiningCoordinator::on(const StratumEvent::Authorized&, MiningRecipient recipient) {
  Lock lock(mutex_);
  if (!guarded(recipient)) return;
  // The reconnect delay is reset only once the connection has delivered a job: a pool that
  // authorizes and then drops the connection is not retried every second.
  if (recipient == MiningRecipient::donation) {
    // Authorization and the first job each set their own flag and then call readinessCheck, so
    // neither handler depends on which comes first.
    donationAuthorized_ = true;
    readinessCheck();
  } else {
    cancelReconnect();
  }
  stats_->update([](MinerSnapshot& s) { s.lastError.reset(); });
  events_.write("pool_authorized", SessionEvents::recipientFields(recipient));
}

void MiningCoordinator::on(const StratumEvent::Job& event, MiningRecipient recipient) {
  {
    Lock lock(mutex_);
    if (!guarded(recipient)) return;
    const ErgoStratumJob& job = event.job;
    // The only reset of the back-off on success: after a few failed retries, one delivered job
    // makes the next failure start again at about 1 s.
    reconnectAttempt_ = 0;
    latestHeight_ = job.height;
    pool(recipient).lastJob = job;
    // Work has arrived, so the pending request for a fresh connection after exhausted nonces is no
    // longer needed.
    if (refreshWorkItem_) refreshWorkItem_->cancel();
    refreshWorkItem_.reset();
    // There is a single slot, not a queue: a job that no device has picked up yet is overwritten
    // by the newer one.
    queuedJob_ = makeWork(job, recipient);
    // A clean job voids every share of the jobs before it; one sent again does not.
    if (job.cleanJobs) replacingStamp_ = queuedJob_->stamp;
    if (recipient == MiningRecipient::donation) {
      donationJobReceived_ = true;
      readinessCheck();
    }
    // Must follow the assignment of queuedJob_, which publishJob dereferences without a check.
    publishJob(job);
  }
  // Called after the block has released mutex_, since observers run under no coordinator lock and
  // may call back into methods that take it.
  notifyWorkObservers();
}

void MiningCoordinator::publishJob(const ErgoStratumJob& job) {
  const std::string targetHex = hex(queuedJob_->shareTarget.bigEndianBytes());
  const std::string poolTargetHex = hex(job.target.bigEndianBytes());
  const std::string id = redact(job.id);
  stats_->update([&](MinerSnapshot& s) {
    // Difficulty arrives in an event of its own, often before the job, so it is carried over the
    // reset of the job's figures below. The other fields not set here return to their defaults.
    const auto difficulty = s.job.difficulty;
    s.job = JobStatistics{};
    s.job.id = id;
    s.job.height = job.height;
    s.job.receivedAt = job.receivedAt;
    s.job.targetHex = targetHex;
    s.job.poolTargetHex = poolTargetHex;
    s.job.difficulty = difficulty;
  });
  // Wakes every waiter rather than one, because each device waits with its own `seen` and all of
  // them need this job.
  condition_.notify_all();
  auto fields = SessionEvents::recipientFields(queuedJob_->recipient);
  fields["id"] = job.id;
  fields["height"] = numberText(job.height);
  fields["job_target_hex"] = targetHex;
  fields["pool_target_hex"] = poolTargetHex;
  fields["difficulty"] = numberText(queuedJob_->difficulty);
  fields["clean_jobs"] = job.cleanJobs ? "true" : "false";
  events_.write("job_received", std::move(fields));
}

void MiningCoordinator::on(const StratumEvent::Difficulty& event, MiningRecipient recipient) {
  Lock lock(mutex_);
  if (!guarded(recipient)) return;
  // Done before the equality test below: the snapshot keeps its figure across a reconnect while
  // the pool's state restarts at 1, so a pool announcing 1 must still correct the display.
  stats_->update([&](MinerSnapshot& s) { s.job.difficulty = event.value; });
  PoolDifficulty& difficulty = pool(recipient).difficulty;
  // A repeated value ends here, so it does not reissue work that already has the right share
  // target.
  if (difficulty.value == event.value) return;
  difficulty.value = event.value;
  // The work being mined takes the new share target at once; its walk goes on.
  if (difficultyPolicy_.applies(difficulty)) reissueWork(recipient);
}

void MiningCoordinator::on(const StratumEvent::ShareResult& event, MiningRecipient recipient) {
  using Kind = ShareLedger::Outcome::Kind;
  bool blockFound = false;
  {
    Lock lock(mutex_);
    // Checks stopFinalized_ rather than calling guarded, as the other share and notice handling
    // does, so late answers are still counted.
    if (stopFinalized_) return;
    if (event.accepted && event.block) {
      blockFound = true;  // the node's candidate takes no more solutions
      stats_->recordBlockFound();
      auto fields = SessionEvents::recipientFields(recipient);
      fields["request_id"] = numberText(event.id);
      events_.write("block_found", std::move(fields));
    }
    // A result still counts after a stop, until the session is finished, and for a
    // recipient that is no longer active.
    const Kind kind = event.stale ? Kind::stale : event.accepted ? Kind::accepted : Kind::rejected;
    // The key joins recipient, source and request id, as an id alone could recur on another
    // connection. Stale takes precedence: an answer flagged both stale and accepted is settled as
    // stale.
    if (ledger_.answerArrived({recipient, event.source, event.id},
                              {kind, event.message, event.poolText, event.code})) {
      condition_.notify_all();
    }
  }
  // Deferred until mutex_ is released; the flag carries the news out of the locked block.
  if (blockFound) notifyWorkObservers();
}

void MiningCoordinator::on(const StratumEvent::ProtocolError& event, MiningRecipient recipient) {
  {
    Lock lock(mutex_);
    if (!guarded(recipient)) return;
    const bool donation = recipient == MiningRecipient::donation;
    // The donation pool's own text is kept out of both the snapshot and the event; only this fixed
    // wording shows.
    const std::string lastError = donation ? "donation pool protocol error" : redact(event.text);
    stats_->update([&](MinerSnapshot& s) {
      s.protocolErrors += 1;
      s.lastError = lastError;
    });
    auto fields = SessionEvents::recipientFields(recipient);
    if (!donation) fields["message"] = event.text;
    events_.write("protocol_error", std::move(fields));
    if (!donation) {
      say(ConsoleTopic::protocolError, "pool: protocol error: " + lastError);
      return;
    }
  }
  // Reached for the donation pool only, and with mutex_ released, as the user's branch has
  // returned above.
  donationFailed("protocol_error");
}

void MiningCoordinator::on(const StratumEvent::Notice& event, MiningRecipient recipient) {
  Lock lock(mutex_);
  if (stopFinalized_) return;
  auto fields = SessionEvents::recipientFields(recipient);
  fields["kind"] = event.kind;
  fields["message"] = event.text;
  events_.write("pool_notice", std::move(fields));
  // Notices of both recipients go to the event log, but the operator sees only those of the user's
  // pool.
  if (settings_.output && recipient == MiningRecipient::user) {
    settings_.output->line("pool: " + redact(event.text));
  }
}

void MiningCoordinator::on(const StratumEvent::Disconnected& event, MiningRecipient recipient) {
  {
    Lock lock(mutex_);
    bool settled = false;
    if (!stopFinalized_) {
      // Shares the connection ended without answering are settled first, before either branch
      // below deals with the connection itself, so they do not stay outstanding.
      for (const auto id : event.unansweredShareIDs) {
        // `|=` does not short-circuit, so every id reaches the ledger even after one has been
        // settled.
        settled |= ledger_.answerArrived({recipient, event.source, id},
                                         {ShareLedger::Outcome::Kind::unanswered, {}, {}, {}});
      }
    }
    if (settled) condition_.notify_all();
  }
  if (recipient == MiningRecipient::donation) {
    donationFailed("disconnected");
  } else {
    userDisconnected(event);
  }
}

void MiningCoordinator::userDisconnected(const StratumEvent::Disconnected& ended) {
  using Next = StratumEvent::Disconnected::Next;
  std::uint64_t token = 0;
  std::int64_t attempt = 0;
  bool wasUp = false;
  std::string host;
  {
    Lock lock(mutex_);
    if (stopped_ || activeRecipient_ != MiningRecipient::user) return;
    invalidateWork();
    condition_.notify_all();
    // Reads and clears in one step: the first loss is reported as a disconnect, and failed
    // attempts after it as "cannot connect".
    wasUp = std::exchange(userConnectionUp_, false);
    // Another pool of the list is tried at once; a connection already replaced needs none.
    if (ended.next != Next::retry) reconnectAttempt_ = 0;
    // Post-increment hands out 0, 1, 2 on successive retries, and the count lives on until a job
    // arrives or the next step is not a retry.
    attempt = ended.next == Next::retry ? reconnectAttempt_++ : 0;
    cancelReconnect();
    // Taken after cancelReconnect, so it names the generation in force now; a later change of
    // generation makes this reconnect void.
    token = reconnectGeneration_;
    const std::string lastError = redact(ended.reason);
    const bool replaced = ended.next == Next::replaced;
    stats_->update([&](MinerSnapshot& s) {
      s.poolConnected = false;
      s.state = replaced ? MinerState::starting : MinerState::reconnecting;
      if (!replaced) s.reconnects += 1;
      s.lastError = lastError;
      s.reconnectAt.reset();
    });
    events_.write("pool_disconnected", {{"message", ended.reason},
                                        {"cause", std::string(text(ended.cause))},
                                        {"mining_recipient", "user"}});
    // A replaced connection is logged and its work dropped, but it gets no timer, no operator line
    // and no count as a reconnect.
    if (replaced) return;
    host = userClient_ ? userClient_->host() : std::string();
  }
  const double delay = reconnectDelay(ended.next, attempt, settings_.reconnectJitter());
  say(wasUp ? ConsoleTopic::disconnect : ConsoleTopic::connectFailure,
      disconnectLine(ended, host, wasUp, delay));
  scheduleReconnect(delay, token);
}

void MiningCoordinator::scheduleReconnect(double delay, std::uint64_t token) {
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  Lock lock(mutex_);
  // mutex_ was free between userDisconnected and here, so a stop or a newer generation may have
  // come in; the token detects the latter.
  if (stopped_ || token != reconnectGeneration_) return;
  const auto reconnectAt = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(delay));
  stats_->update([&](MinerSnapshot& s) { s.reconnectAt = reconnectAt; });
  // The task holds only a weak pointer, so a pending timer does not keep the coordinator alive.
  reconnectWorkItem_ = scheduleQueue_->after(delay, [weak, token] {
    const auto self = weak.lock();
    if (!self) return;
    Lock inner(self->mutex_);
    // Checked again when the timer fires, because the state may have changed during the delay and
    // a task already started can no longer be cancelled.
    if (self->activeRecipient_ != MiningRecipient::user || self->stopped_ ||
        token != self->reconnectGeneration_) {
      return;
    }
    self->reconnectWorkItem_.reset();
    self->stats_->update([](MinerSnapshot& s) { s.reconnectAt.reset(); });
    if (self->activeClient_) self->activeClient_->connect();
  });
}

void MiningCoordinator::poolSwitched(std::size_t from, std::size_t to, const std::string& fromHost,
                                     const std::string& toHost, const std::string& reason) {
  {
    Lock lock(mutex_);
    if (stopFinalized_) return;
    stats_->update([&](MinerSnapshot& s) {
      s.poolHost = toHost;
      // Positions count from 0 in the arguments and from 1 in the snapshot, the event and the
      // console line: `to` 1 is shown as 2.
      s.poolPosition = static_cast<std::int64_t>(to) + 1;
      s.poolSwitches += 1;
    });
  }
  events_.write("pool_switched", {{"from", numberText(static_cast<std::int64_t>(from) + 1)},
                                  {"to", numberText(static_cast<std::int64_t>(to) + 1)},
                                  {"from_host", redact(fromHost)},
                                  {"to_host", redact(toHost)},
                                  {"reason", reason}});
  say(ConsoleTopic::poolSwitch, "pool: switched from #" + std::to_string(from + 1) + " " +
                                    fromHost + " to #" + std::to_string(to + 1) + " " + toHost +
                                    ": " + reason);
}

}  // namespace vantorick
