#include "cli/mining/mining_coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <type_traits>

#include "core/pow/bytes.hpp"
#include "core/stats/number_text.hpp"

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

void MiningCoordinator::readinessCheck() {
  if (donationAuthorized_ && donationJobReceived_) {
    donationReady_ = true;
    if (donationTimeoutWorkItem_) donationTimeoutWorkItem_->cancel();
    donationTimeoutWorkItem_.reset();
  }
}

void MiningCoordinator::handle(const StratumEventValue& event, MiningRecipient recipient) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, StratumEvent::Connected>) {
          Lock lock(mutex_);
          if (!guarded(recipient)) return;
          stats_->update([](MinerSnapshot& s) {
            s.poolConnected = true;
            s.state = MinerState::starting;
            s.lastError.reset();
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
          queuedJob_ = MiningWork{job, recipient, ++workCounter_};
          if (recipient == MiningRecipient::donation) {
            donationJobReceived_ = true;
            readinessCheck();
          }
          const std::string targetHex = hex(job.target.bigEndianBytes());
          const std::string id = redact(job.id);
          stats_->update([&](MinerSnapshot& s) {
            const auto difficulty = s.job.difficulty;
            s.job = JobStatistics{};
            s.job.id = id;
            s.job.height = job.height;
            s.job.receivedAt = job.receivedAt;
            s.job.targetHex = targetHex;
            s.job.difficulty = difficulty;
          });
          condition_.notify_all();
          auto fields = recipientFields(recipient);
          fields["id"] = job.id;
          fields["height"] = numberText(job.height);
          fields["job_target_hex"] = targetHex;
          writeEvent("job_received", std::move(fields));
        } else if constexpr (std::is_same_v<T, StratumEvent::Difficulty>) {
          Lock lock(mutex_);
          if (!guarded(recipient)) return;
          stats_->update([&](MinerSnapshot& s) { s.job.difficulty = value.value; });
        } else if constexpr (std::is_same_v<T, StratumEvent::ShareResult>) {
          Lock lock(mutex_);
          if (stopFinalized_) return;
          // A result still counts after a stop, until the session is finished, and for a
          // recipient that is no longer active.
          if (outstandingShares_.erase({recipient, value.id}) > 0) {
            condition_.notify_all();
          } else if (earlyAnswers_.size() < kMaximumEarlyAnswers) {
            earlyAnswers_.insert({recipient, value.id});
          }
          stats_->recordShareResult(recipient, value.accepted);
          auto fields = recipientFields(recipient);
          if (recipient == MiningRecipient::user && value.message) {
            fields["reason"] = *value.message;
          }
          writeEvent(value.accepted ? "share_accepted" : "share_rejected", std::move(fields));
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
            if (!donation) return;
          }
          donationFailed("protocol_error");
        } else if constexpr (std::is_same_v<T, StratumEvent::Disconnected>) {
          if (recipient == MiningRecipient::donation) {
            donationFailed("disconnected");
          } else {
            userDisconnected(value.reason);
          }
        }
      },
      event);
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
    activeClient_ = picked;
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

void MiningCoordinator::userDisconnected(const std::string& message) {
  std::uint64_t token = 0;
  std::int64_t attempt = 0;
  {
    Lock lock(mutex_);
    if (stopped_ || activeRecipient_ != MiningRecipient::user) return;
    invalidateWork();
    condition_.notify_all();
    attempt = reconnectAttempt_++;
    cancelReconnect();
    token = reconnectGeneration_;
    const std::string lastError = redact(message);
    stats_->update([&](MinerSnapshot& s) {
      s.poolConnected = false;
      s.state = MinerState::reconnecting;
      s.reconnects += 1;
      s.lastError = lastError;
    });
    writeEvent("pool_disconnected", {{"message", message}, {"mining_recipient", "user"}});
  }
  const double delay =
      std::min(std::pow(2.0, static_cast<double>(std::min<std::int64_t>(attempt, 5))), 30.0) +
      std::clamp(settings_.reconnectJitter(), 0.0, 0.5);
  std::weak_ptr<MiningCoordinator> weak = weak_from_this();
  Lock lock(mutex_);
  if (stopped_ || token != reconnectGeneration_) return;
  reconnectWorkItem_ = scheduleQueue_->after(delay, [weak, token] {
    const auto self = weak.lock();
    if (!self) return;
    Lock inner(self->mutex_);
    if (self->activeRecipient_ != MiningRecipient::user || self->stopped_ ||
        token != self->reconnectGeneration_) {
      return;
    }
    self->reconnectWorkItem_.reset();
    if (self->activeClient_) self->activeClient_->connect();
  });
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

std::optional<MiningWork> MiningCoordinator::nextWork() {
  Lock lock(mutex_);
  for (;;) {
    if (queuedJob_) {
      auto work = std::move(*queuedJob_);
      queuedJob_.reset();
      return work;
    }
    if (stopped_) return std::nullopt;
    condition_.wait_for(lock, kNextWorkWait);
  }
}

bool MiningCoordinator::isCurrent(const MiningWork& work) {
  Lock lock(mutex_);
  return !stopped_ && activeRecipient_ == work.recipient && workCounter_ == work.stamp;
}

std::int64_t MiningCoordinator::submit(const MiningWork& work, std::uint64_t nonce) {
  std::shared_ptr<MiningStratumClient> client;
  {
    Lock lock(mutex_);
    if (stopped_ || activeRecipient_ != work.recipient || workCounter_ != work.stamp ||
        !activeClient_) {
      throw StratumError::notReady();
    }
    client = activeClient_;
  }
  const std::int64_t id = client->submit(work.job, nonce);
  Lock lock(mutex_);
  if (earlyAnswers_.erase({work.recipient, id}) == 0)
    outstandingShares_.insert({work.recipient, id});
  return id;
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
  for (auto* item : {&boundaryWorkItem_, &donationTimeoutWorkItem_}) {
    if (*item) (*item)->cancel();
    item->reset();
  }
  queuedJob_.reset();
  latestHeight_.reset();
  condition_.notify_all();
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
