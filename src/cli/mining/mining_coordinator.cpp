#include "cli/mining/mining_coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <type_traits>

#include "core/common/bytes.hpp"
#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

constexpr auto kNextWorkWait = std::chrono::seconds(1);
// Far above the pool client's own limit of unanswered shares.
constexpr std::size_t kMaximumEarlyAnswers = 4096;

std::string percentEncoded(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : value) {
    if (std::isalnum(c) != 0) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

std::vector<std::string> prepareSensitiveValues(const std::vector<std::string>& values) {
  std::vector<std::string> prepared;
  for (const auto& value : values) {
    if (value.empty()) continue;
    prepared.push_back(value);
    prepared.push_back(percentEncoded(value));
  }
  std::sort(prepared.begin(), prepared.end());
  prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return prepared;
}

std::function<double()> uniformJitter() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 0.5)(*engine); };
}

}  // namespace

std::shared_ptr<MiningCoordinator> MiningCoordinator::create(
    std::shared_ptr<StatisticsStore> stats, std::shared_ptr<JSONLEventWriter> writer,
    MiningCoordinatorSettings settings) {
  return std::make_shared<MiningCoordinator>(Private{}, std::move(stats), std::move(writer),
                                             std::move(settings));
}

MiningCoordinator::MiningCoordinator(Private, std::shared_ptr<StatisticsStore> stats,
                                     std::shared_ptr<JSONLEventWriter> writer,
                                     MiningCoordinatorSettings settings)
    : stats_(std::move(stats)),
      writer_(std::move(writer)),
      sessionID_(stats_->snapshot().sessionID),
      settings_(std::move(settings)),
      sensitiveValues_(prepareSensitiveValues(settings_.sensitiveValues)),
      scheduleQueue_(settings_.scheduleQueue
                         ? settings_.scheduleQueue
                         : makeDelayedTaskQueue("dev.vantorick.donation-schedule")) {
  if (!settings_.reconnectJitter) settings_.reconnectJitter = uniformJitter();
}

MiningCoordinator::~MiningCoordinator() = default;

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
  std::string result = text;
  for (const auto& value : sensitiveValues_) {
    std::size_t at = 0;
    while ((at = result.find(value, at)) != std::string::npos) {
      result.replace(at, value.size(), "[redacted]");
      at += 10;
    }
  }
  return result;
}

void MiningCoordinator::writeEvent(const std::string& type,
                                   std::map<std::string, std::string> fields) {
  for (const char* key : {"message", "reason", "id"}) {
    const auto found = fields.find(key);
    if (found != fields.end()) found->second = redact(found->second);
  }
  std::lock_guard lock(eventLock_);
  if (eventsFinalized_) return;
  writer_->write(MinerEvent(sessionID_, type, std::move(fields)));
}

std::map<std::string, std::string> MiningCoordinator::recipientFields(
    MiningRecipient recipient) const {
  return {{"mining_recipient", std::string(text(recipient))}};
}

bool MiningCoordinator::guarded(MiningRecipient recipient) const {
  return !stopped_ && recipient == activeRecipient_;
}

std::shared_ptr<MiningStratumClient> MiningCoordinator::clientFor(MiningRecipient recipient) const {
  return recipient == MiningRecipient::donation ? donationClient_ : userClient_;
}

void MiningCoordinator::invalidateWork() {
  ++workCounter_;
  latestHeight_.reset();
  queuedJob_.reset();
}

void MiningCoordinator::cancelReconnect() {
  ++reconnectGeneration_;
  if (reconnectWorkItem_) reconnectWorkItem_->cancel();
  reconnectWorkItem_.reset();
}

bool MiningCoordinator::difficultyApplied(const PoolState& state) const {
  return settings_.difficultyRule == DifficultyRule::multiply ||
         (settings_.difficultyRule == DifficultyRule::automatic && !state.difficultyIgnored);
}

MiningWork MiningCoordinator::makeWork(const ErgoStratumJob& job, MiningRecipient recipient) {
  MiningWork work{job, recipient, ++workCounter_, job.target, 1, activationCounter_, std::nullopt};
  PoolState& state = pool(recipient);
  ShareTarget target{job.target, job.targetClamped};
  if (difficultyApplied(state) && state.difficulty != 1) {
    target = multiplyTarget(job.target, state.difficulty);
    target.clamped = target.clamped || job.targetClamped;
    work.shareTarget = target.value;
    work.difficulty = state.difficulty;
  }
  if (target.clamped && state.clampWarnedDifficulty != state.difficulty) {
    state.clampWarnedDifficulty = state.difficulty;
    const std::string text = "share target of job " + job.id + " times difficulty " +
                             numberText(state.difficulty) +
                             " is beyond 2^256; mining at the easiest target";
    auto fields = recipientFields(recipient);
    fields["message"] = text;
    writeEvent("share_target_clamped", std::move(fields));
    if (settings_.warn) settings_.warn("warning: " + redact(text));
  }
  return work;
}

void MiningCoordinator::reissueWork(MiningRecipient recipient) {
  const auto& job = pool(recipient).lastJob;
  if (!job || !guarded(recipient)) return;
  queuedJob_ = makeWork(*job, recipient);
  const std::string targetHex = hex(queuedJob_->shareTarget.bigEndianBytes());
  stats_->update([&](MinerSnapshot& s) { s.job.targetHex = targetHex; });
  condition_.notify_all();
}

void MiningCoordinator::answerArrived(const ShareKey& key, Outcome outcome) {
  const auto found = outstandingShares_.find(key);
  if (found == outstandingShares_.end()) {
    if (submitsInFlight(std::get<0>(key)) > 0 && earlyAnswers_.size() < kMaximumEarlyAnswers) {
      earlyAnswers_.emplace(key, std::move(outcome));
    }
    return;
  }
  const Outstanding share = found->second;
  outstandingShares_.erase(found);
  settle(key, share, outcome);
  condition_.notify_all();
}

void MiningCoordinator::settle(const ShareKey& key, const Outstanding& share,
                               const Outcome& outcome) {
  const auto& [recipient, source, id] = key;
  auto fields = recipientFields(recipient);
  if (share.device) fields["device"] = numberText(*share.device);
  // Enough to match each record with the pool's own log, share by share.
  fields["request_id"] = numberText(id);
  fields["nonce"] = hex(nonceBytes(share.nonce));
  if (share.poolPosition) {
    fields["pool"] = numberText(static_cast<std::int64_t>(*share.poolPosition) + 1);
  }
  if (outcome.kind == Outcome::Kind::unanswered) {
    stats_->recordShareUnanswered(recipient);
    writeEvent("share_unanswered", std::move(fields));
    return;
  }
  if (outcome.kind == Outcome::Kind::stale) {
    stats_->recordSubmittedShareStale(recipient, share.device);
    if (outcome.message) fields["reason"] = *outcome.message;
    writeEvent("share_stale", std::move(fields));
    return;
  }
  const bool accepted = outcome.kind == Outcome::Kind::accepted;
  stats_->recordShareResult(recipient, accepted, share.device);
  std::string_view label;
  if (!accepted) {
    label = rejectionReasonLabel(outcome.code, outcome.poolText.value_or(""));
    if (recipient == MiningRecipient::user) {
      const std::string reasonText =
          redact(outcome.poolText.value_or(outcome.message.value_or("pool rejected share")));
      stats_->recordRejectionReason(std::string(label), reasonText);
      if (outcome.message) fields["reason"] = *outcome.message;
      if (outcome.poolText) fields["pool_reason"] = redact(*outcome.poolText);
      fields["reason_kind"] = std::string(label);
      say(ConsoleTopic::rejectedShare,
          "pool: share " + numberText(id) + " rejected: " + reasonText);
    }
  }
  writeEvent(accepted ? "share_accepted" : "share_rejected", std::move(fields));
  // Only shares between the two targets tell whether the pool applies its difficulty.
  if (!share.beyondJobTarget || settings_.difficultyRule != DifficultyRule::automatic) return;
  PoolState& state = pool(recipient);
  if (accepted) {
    state.lowDifficultyStreak = 0;
    return;
  }
  if (label != "low_difficulty" || state.difficultyIgnored) return;
  if (++state.lowDifficultyStreak < kDifficultyFallbackRejections) return;
  state.difficultyIgnored = true;
  const std::string text = "the pool rejected " + std::to_string(kDifficultyFallbackRejections) +
                           " shares in a row that met its target times its difficulty; " +
                           "mining at its target alone (--pool-difficulty fixes the rule)";
  auto warning = recipientFields(recipient);
  warning["message"] = text;
  writeEvent("pool_difficulty_ignored", std::move(warning));
  if (settings_.warn) settings_.warn("warning: " + text);
  reissueWork(recipient);
}

void MiningCoordinator::abandonOutstanding(std::optional<MiningRecipient> recipient) {
  for (auto it = outstandingShares_.begin(); it != outstandingShares_.end();) {
    if (recipient && std::get<0>(it->first) != *recipient) {
      ++it;
      continue;
    }
    const auto [key, share] = *it;
    it = outstandingShares_.erase(it);
    settle(key, share, Outcome{Outcome::Kind::unanswered, {}, {}, {}});
  }
  condition_.notify_all();
}

void MiningCoordinator::readinessCheck() {
  if (donationAuthorized_ && donationJobReceived_) {
    donationReady_ = true;
    if (donationTimeoutWorkItem_) donationTimeoutWorkItem_->cancel();
    donationTimeoutWorkItem_.reset();
  }
}

void MiningCoordinator::handle(const StratumEventValue& event, MiningRecipient recipient) {
  bool workChanged = false;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, StratumEvent::Connected>) {
          Lock lock(mutex_);
          if (!guarded(recipient)) return;
          // Every connection starts at difficulty 1 until the pool says otherwise.
          pool(recipient).difficulty = 1;
          if (recipient == MiningRecipient::user) userConnectionUp_ = true;
          pool(recipient).lastJob.reset();
          stats_->update([](MinerSnapshot& s) {
            s.poolConnected = true;
            s.state = MinerState::starting;
            s.lastError.reset();
            s.reconnectAt.reset();
          });
          writeEvent("pool_connected", recipientFields(recipient));
        } else if constexpr (std::is_same_v<T, StratumEvent::Authorized>) {
          Lock lock(mutex_);
          if (!guarded(recipient)) return;
          // The reconnect delay is reset only once the connection has delivered a job: a
          // pool that authorizes and then drops the connection is not retried every second.
          if (recipient == MiningRecipient::donation) {
            donationAuthorized_ = true;
            readinessCheck();
          } else {
            cancelReconnect();
          }
          stats_->update([](MinerSnapshot& s) { s.lastError.reset(); });
          writeEvent("pool_authorized", recipientFields(recipient));
        } else if constexpr (std::is_same_v<T, StratumEvent::Job>) {
          Lock lock(mutex_);
          if (!guarded(recipient)) return;
          const ErgoStratumJob& job = value.job;
          reconnectAttempt_ = 0;
          latestHeight_ = job.height;
          pool(recipient).lastJob = job;
          if (refreshWorkItem_) refreshWorkItem_->cancel();
          refreshWorkItem_.reset();
          queuedJob_ = makeWork(job, recipient);
          // A clean job voids every share of the jobs before it; one sent again does not.
          if (job.cleanJobs) replacingStamp_ = queuedJob_->stamp;
          workChanged = true;
          if (recipient == MiningRecipient::donation) {
            donationJobReceived_ = true;
            readinessCheck();
          }
          const std::string targetHex = hex(queuedJob_->shareTarget.bigEndianBytes());
          const std::string poolTargetHex = hex(job.target.bigEndianBytes());
          const std::string id = redact(job.id);
          stats_->update([&](MinerSnapshot& s) {
            const auto difficulty = s.job.difficulty;
            s.job = JobStatistics{};
            s.job.id = id;
            s.job.height = job.height;
            s.job.receivedAt = job.receivedAt;
            s.job.targetHex = targetHex;
            s.job.poolTargetHex = poolTargetHex;
            s.job.difficulty = difficulty;
          });
          condition_.notify_all();
          auto fields = recipientFields(recipient);
          fields["id"] = job.id;
          fields["height"] = numberText(job.height);
          fields["job_target_hex"] = targetHex;
          fields["pool_target_hex"] = poolTargetHex;
          fields["difficulty"] = numberText(queuedJob_->difficulty);
          fields["clean_jobs"] = job.cleanJobs ? "true" : "false";
          writeEvent("job_received", std::move(fields));
        } else if constexpr (std::is_same_v<T, StratumEvent::Difficulty>) {
          Lock lock(mutex_);
          if (!guarded(recipient)) return;
          stats_->update([&](MinerSnapshot& s) { s.job.difficulty = value.value; });
          if (pool(recipient).difficulty == value.value) return;
          pool(recipient).difficulty = value.value;
          // The work being mined takes the new share target at once; its walk goes on.
          if (difficultyApplied(pool(recipient))) reissueWork(recipient);
        } else if constexpr (std::is_same_v<T, StratumEvent::ShareResult>) {
          Lock lock(mutex_);
          if (stopFinalized_) return;
          if (value.accepted && value.block) {
            workChanged = true;  // the node's candidate takes no more solutions
            stats_->recordBlockFound();
            auto fields = recipientFields(recipient);
            fields["request_id"] = numberText(value.id);
            writeEvent("block_found", std::move(fields));
          }
          // A result still counts after a stop, until the session is finished, and for a
          // recipient that is no longer active.
          answerArrived({recipient, value.source, value.id},
                        Outcome{value.stale      ? Outcome::Kind::stale
                                : value.accepted ? Outcome::Kind::accepted
                                                 : Outcome::Kind::rejected,
                                value.message, value.poolText, value.code});
        } else if constexpr (std::is_same_v<T, StratumEvent::ProtocolError>) {
          {
            Lock lock(mutex_);
            if (!guarded(recipient)) return;
            const bool donation = recipient == MiningRecipient::donation;
            const std::string lastError =
                donation ? "donation pool protocol error" : redact(value.text);
            stats_->update([&](MinerSnapshot& s) {
              s.protocolErrors += 1;
              s.lastError = lastError;
            });
            auto fields = recipientFields(recipient);
            if (!donation) fields["message"] = value.text;
            writeEvent("protocol_error", std::move(fields));
            if (!donation) say(ConsoleTopic::protocolError, "pool: protocol error: " + lastError);
            if (!donation) return;
          }
          donationFailed("protocol_error");
        } else if constexpr (std::is_same_v<T, StratumEvent::Notice>) {
          Lock lock(mutex_);
          if (stopFinalized_) return;
          auto fields = recipientFields(recipient);
          fields["kind"] = value.kind;
          fields["message"] = value.text;
          writeEvent("pool_notice", std::move(fields));
          if (settings_.warn && recipient == MiningRecipient::user) {
            settings_.warn("pool: " + redact(value.text));
          }
        } else if constexpr (std::is_same_v<T, StratumEvent::Disconnected>) {
          {
            Lock lock(mutex_);
            if (!stopFinalized_) {
              for (const auto id : value.unansweredShareIDs) {
                answerArrived({recipient, value.source, id},
                              Outcome{Outcome::Kind::unanswered, {}, {}, {}});
              }
            }
          }
          if (recipient == MiningRecipient::donation) {
            donationFailed("disconnected");
          } else {
            userDisconnected(value);
          }
        }
      },
      event);
  if (workChanged) notifyWorkObservers();
}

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
    token = reconnectGeneration_;
  }
  if (recipient == MiningRecipient::donation) startDonationTimeout(token);
}

void MiningCoordinator::say(ConsoleTopic topic, const std::string& line) {
  if (settings_.console) settings_.console->say(topic, redact(line));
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
    wasUp = std::exchange(userConnectionUp_, false);
    // Another pool of the list is tried at once; a connection already replaced needs none.
    if (ended.next != Next::retry) reconnectAttempt_ = 0;
    attempt = ended.next == Next::retry ? reconnectAttempt_++ : 0;
    cancelReconnect();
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
    writeEvent("pool_disconnected", {{"message", ended.reason},
                                     {"cause", std::string(text(ended.cause))},
                                     {"mining_recipient", "user"}});
    if (replaced) return;
    host = userClient_ ? userClient_->host() : std::string();
  }
  const double delay =
      (ended.next == Next::retry
           ? std::min(std::pow(2.0, static_cast<double>(std::min<std::int64_t>(attempt, 5))), 30.0)
           : 0.0) +
      std::clamp(settings_.reconnectJitter(), 0.0, 0.5);
  const std::string where = host.empty() ? "the pool" : host;
  const std::string retry = ended.next == Next::retry
                                ? "; retrying in " + std::to_string(std::lround(delay)) + " s"
                                : "; trying again at once";
  // The kind of failure first (refused, DNS, TLS verification, time-out...), then its words.
  const std::string why = ended.cause == DisconnectCause::other
                              ? ended.reason
                              : std::string(text(ended.cause)) + " (" + ended.reason + ")";
  if (wasUp) {
    say(ConsoleTopic::disconnect, "pool: disconnected from " + where + ": " + why + retry);
  } else {
    say(ConsoleTopic::connectFailure, "pool: cannot connect to " + where + ": " + why + retry);
  }
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  Lock lock(mutex_);
  if (stopped_ || token != reconnectGeneration_) return;
  const auto reconnectAt = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(delay));
  stats_->update([&](MinerSnapshot& s) { s.reconnectAt = reconnectAt; });
  reconnectWorkItem_ = scheduleQueue_->after(delay, [weak, token] {
    const auto self = weak.lock();
    if (!self) return;
    Lock inner(self->mutex_);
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
      s.poolPosition = static_cast<std::int64_t>(to) + 1;
      s.poolSwitches += 1;
    });
  }
  writeEvent("pool_switched", {{"from", numberText(static_cast<std::int64_t>(from) + 1)},
                               {"to", numberText(static_cast<std::int64_t>(to) + 1)},
                               {"from_host", redact(fromHost)},
                               {"to_host", redact(toHost)},
                               {"reason", reason}});
  say(ConsoleTopic::poolSwitch, "pool: switched from #" + std::to_string(from + 1) + " " +
                                    fromHost + " to #" + std::to_string(to + 1) + " " + toHost +
                                    ": " + reason);
}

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
    donationFailureInProgress_ = true;
    stats_->recordDonationFailure();
    writeEvent("donation_window_failed",
               {{"cycle", numberText(currentCycleIndex_)},
                {"donation_percent", numberText(settings_.donationSchedule.percent())},
                {"reason", reason}});
  }
  activate(MiningRecipient::user, true, MiningRecipient::donation);
}

void MiningCoordinator::startSchedule() {
  const MiningRecipient first = settings_.donationSchedule.recipient(0);
  {
    Lock lock(mutex_);
    if (stopped_ || scheduleStartedAt_) return;
    scheduleStartedAt_ = settings_.uptime();
    scheduledRecipient_ = first;
    currentCycleIndex_ = 0;
    stats_->configureDonation(settings_.donationSchedule.percent(), first);
    if (first == MiningRecipient::donation) {
      writeEvent(
          "donation_window_started",
          {{"cycle", "0"}, {"donation_percent", numberText(settings_.donationSchedule.percent())}});
    }
  }
  activate(first, false, std::nullopt);
  if (settings_.automaticallySchedules) scheduleBoundary();
}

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
    self->applySchedule(std::max(0.0, elapsedNow) + 0.000001);
    self->scheduleBoundary();
  });
}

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
      writeEvent("donation_window_ended",
                 {{"cycle", numberText(previousCycle)}, {"donation_percent", percent}});
    }
    stats_->setDonationScheduledRecipient(recipient);
    if (recipient == MiningRecipient::donation) {
      writeEvent("donation_window_started",
                 {{"cycle", numberText(cycle)}, {"donation_percent", percent}});
    }
  }
  if (previousActive != recipient) activate(recipient, true, previousActive);
}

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

bool MiningCoordinator::isCurrent(const MiningWork& work) {
  Lock lock(mutex_);
  return !stopped_ && activeRecipient_ == work.recipient && workCounter_ == work.stamp;
}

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

void MiningCoordinator::removeWorkObserver(std::uint64_t token) {
  std::lock_guard lock(observersMutex_);
  workObservers_.erase(token);
}

void MiningCoordinator::notifyWorkObservers() {
  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    std::lock_guard lock(observersMutex_);
    for (const auto& [token, observer] : workObservers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)();
}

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
    ++submitsInFlight(work.recipient);
  }
  // The last submit under way takes the early answers nobody claimed with it.
  const auto submitEnded = [&] {
    if (--submitsInFlight(work.recipient) > 0) return;
    std::erase_if(earlyAnswers_,
                  [&](const auto& entry) { return std::get<0>(entry.first) == work.recipient; });
  };
  std::int64_t id = 0;
  std::optional<std::size_t> position;
  try {
    id = client->submit(work.job, nonce);
    position = client->positionOf(work.job);
  } catch (...) {
    Lock lock(mutex_);
    submitEnded();
    throw;
  }
  Lock lock(mutex_);
  stats_->recordShareSubmitted(work.recipient, /*alsoFound=*/true, work.device);
  const Outstanding share{!meetsJobTarget, work.device, nonce, position};
  const ShareKey key{work.recipient, work.job.source, id};
  const auto early = earlyAnswers_.find(key);
  if (early != earlyAnswers_.end()) {
    const Outcome outcome = early->second;
    earlyAnswers_.erase(early);
    if (!stopFinalized_) settle(key, share, outcome);
  } else {
    outstandingShares_.emplace(key, share);
  }
  submitEnded();
  return id;
}

void MiningCoordinator::recordStale(const MiningWork& work, std::uint64_t nonce,
                                    const std::string& reason) {
  stats_->recordShareStale(work.recipient, /*alsoFound=*/true, work.device);
  auto fields = recipientFields(work.recipient);
  if (work.device) fields["device"] = numberText(*work.device);
  fields["id"] = work.job.id;
  fields["nonce"] = hex(nonceBytes(nonce));
  fields["reason"] = reason;
  writeEvent("share_stale", std::move(fields));
}

void MiningCoordinator::workExhausted(const MiningWork& work, std::uint64_t noncesSearched,
                                      bool firstTime) {
  const std::string text = "nonce space of job " + work.job.id + " is used up (" +
                           numberText(noncesSearched) +
                           " nonces); waiting for new work from the pool";
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  Lock lock(mutex_);
  if (stopped_ || activeRecipient_ != work.recipient || workCounter_ != work.stamp) return;
  stats_->update([](MinerSnapshot& s) { s.state = MinerState::exhausted; });
  if (firstTime) {
    auto fields = recipientFields(work.recipient);
    fields["id"] = work.job.id;
    fields["height"] = numberText(work.job.height);
    fields["nonces"] = numberText(noncesSearched);
    writeEvent("job_exhausted", std::move(fields));
    if (settings_.warn) settings_.warn("warning: " + redact(text));
  }
  // A pool that sends nothing new is asked for fresh work on a new connection.
  const std::uint64_t stamp = work.stamp;
  const MiningRecipient recipient = work.recipient;
  if (refreshWorkItem_) refreshWorkItem_->cancel();
  refreshWorkItem_ =
      scheduleQueue_->after(settings_.exhaustedRefreshSeconds, [weak, stamp, recipient] {
        const auto self = weak.lock();
        if (!self) return;
        Lock inner(self->mutex_);
        if (self->stopped_ || self->activeRecipient_ != recipient || self->workCounter_ != stamp ||
            !self->activeClient_) {
          return;
        }
        self->refreshWorkItem_.reset();
        self->abandonOutstanding(recipient);
        self->writeEvent("pool_refresh", self->recipientFields(recipient));
        self->activeClient_->connect();
      });
}

bool MiningCoordinator::isLatestHeight(std::int64_t height) {
  Lock lock(mutex_);
  return !stopped_ && latestHeight_ == height;
}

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
  writeEvent("statistics_sample", snapshot.eventFields());
}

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
  lock.unlock();
  notifyWorkObservers();
  // The clients stay connected until finishSession, so answers to shares already sent
  // can still arrive.
}

void MiningCoordinator::finishSession() {
  stop();
  std::function<void()> beforeStop;
  {
    Lock lock(mutex_);
    condition_.wait(lock, [this] { return stopFinalized_ || !stopFinalizing_; });
    if (stopFinalized_) return;
    stopFinalizing_ = true;
    // Answers to shares already sent get a short grace period.
    condition_.wait_for(lock, std::chrono::duration<double>(settings_.replyGraceSeconds),
                        [this] { return outstandingShares_.empty(); });
    abandonOutstanding(std::nullopt);
    for (const auto& client : {userClient_, donationClient_}) {
      if (client) client->disconnect();
    }
    beforeStop = beforeStop_;
  }
  if (beforeStop) beforeStop();
  stats_->finishDonationTiming();
  stats_->update([](MinerSnapshot& s) {
    s.state = MinerState::stopped;
    s.poolConnected = false;
  });
  const MinerSnapshot snapshot = stats_->refresh();
  {
    std::lock_guard lock(eventLock_);
    if (!eventsFinalized_) {
      writer_->write(MinerEvent(sessionID_, "session_ended", snapshot.eventFields()));
      eventsFinalized_ = true;
    }
  }
  Lock lock(mutex_);
  stopFinalized_ = true;
  stopFinalizing_ = false;
  condition_.notify_all();
}

}  // namespace vantorick
