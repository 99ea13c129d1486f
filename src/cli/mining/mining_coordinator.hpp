#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/mining/console_lines.hpp"
#include "cli/mining/difficulty_policy.hpp"
#include "cli/mining/session_events.hpp"
#include "cli/mining/share_ledger.hpp"
#include "cli/operator_output.hpp"
#include "core/common/delayed_task_queue.hpp"
#include "core/mining/donation_schedule.hpp"
#include "core/nonce/nonce_bytes.hpp"
#include "core/stats/event_log.hpp"
#include "core/stats/statistics_store.hpp"
#include "core/stratum/mining_client.hpp"
#include "core/stratum/share_target.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// A job and the recipient whose pool issued it. `stamp` is the coordinator's own work
// counter at the time the job was accepted: the work is current while nothing newer exists.
// `shareTarget` is what a share must beat: the job's target times the pool's difficulty
// (`difficulty`, 1 when the difficulty is not applied).
struct MiningWork {
  ErgoStratumJob job;
  MiningRecipient recipient = MiningRecipient::user;
  std::uint64_t stamp = 0;
  UInt256 shareTarget = job.target;
  double difficulty = 1;
  // Which activation of the recipient's pool issued it: after a switch away and back, the
  // pool's old jobs are never submitted again.
  std::uint64_t activation = 0;
  // The rig's device (its index in the `devices` listing) that mines this copy of the work:
  // its shares count in that device's figures and events.
  std::optional<std::int64_t> device;
};

struct MiningCoordinatorSettings {
  DonationSchedule donationSchedule{0};
  double donationTimeoutSeconds = 15;
  std::function<double()> uptime;  // monotonic seconds
  bool automaticallySchedules = true;
  std::vector<std::string> sensitiveValues;
  // Boundary, reconnect and donation time-out timers; a queue of its own when empty.
  std::shared_ptr<DelayedTaskQueue> scheduleQueue;
  // The random part of a reconnect delay, in [0, 0.5] seconds; uniform when empty.
  std::function<double()> reconnectJitter;
  // At the end of a session, how long answers to shares already sent are waited for.
  double replyGraceSeconds = 2;
  DifficultyRule difficultyRule = DifficultyRule::automatic;
  // After a job's nonces ran out, how long to wait for new work before asking the pool for
  // it on a fresh connection (a new subscribe gives a new extranonce1).
  double exhaustedRefreshSeconds = 10;
  // Lines for the operator (standard error in `mine`); none when empty.
  std::shared_ptr<OperatorOutput> output;
  // Rate-limited lines on what the user's pool does (disconnects, rejections); none if empty.
  std::shared_ptr<ConsoleLines> console;
};

// Owns the pool clients, follows the donation schedule, reconnects the user's pool and hands
// the newest work to the mining loop. Shared by the loop, the clients' queues, the timers,
// the signal handlers and the statistics timer.
//
// Locks: mutex_ (the state below, the share ledger among it), then the session events' own
// (event-log writes), then the statistics store's own. mutex_ is released before a client's
// submit.
class MiningCoordinator : public std::enable_shared_from_this<MiningCoordinator> {
 public:
  static std::shared_ptr<MiningCoordinator> create(std::shared_ptr<StatisticsStore> stats,
                                                   std::shared_ptr<JSONLEventWriter> writer,
                                                   MiningCoordinatorSettings settings);
  ~MiningCoordinator();
  MiningCoordinator(const MiningCoordinator&) = delete;
  MiningCoordinator& operator=(const MiningCoordinator&) = delete;

  // Assigned by the owner before startSchedule.
  void setClients(std::shared_ptr<MiningStratumClient> user,
                  std::shared_ptr<MiningStratumClient> donation);
  void setBeforeStop(std::function<void()> beforeStop);

  void startSchedule();
  // Blocks until work newer than the work stamped `seen` is queued, or the coordinator stops
  // (none then); `seen` becomes the returned work's stamp. Every device of a rig waits with
  // its own `seen`, so each one gets every job.
  std::optional<MiningWork> nextWork(std::uint64_t& seen);
  // The same for the only consumer.
  std::optional<MiningWork> nextWork() { return nextWork(soleConsumerSeen_); }
  bool isCurrent(const MiningWork& work);
  // True once nothing found for `work` could be sent any more: the session stopped, another
  // pool or recipient took over, a clean job or a new height replaced it, or its client no
  // longer takes its shares. Work replaced by a job that keeps it valid is not replaced.
  bool isReplaced(const MiningWork& work);
  // Observers run (on the thread of the change, under no coordinator lock) whenever work may
  // have been replaced: new work, a block found, a stop. Each mining loop registers one to drop
  // its queued batches at once. The returned token removes it.
  std::uint64_t addWorkObserver(std::function<void()> observer);
  void removeWorkObserver(std::uint64_t token);
  // Sends a share of `work` through the pool that issued it, and counts it found and submitted;
  // throws StratumError notReady when that pool no longer takes shares for the job (stopped,
  // another recipient active, the job cleaned, the connection gone). `meetsJobTarget` tells
  // whether the hit is also below the job's own target (not only the share target).
  std::int64_t submit(const MiningWork& work, std::uint64_t nonce, bool meetsJobTarget = true);
  // A share found and not sent: counted found and stale, with an event.
  void recordStale(const MiningWork& work, std::uint64_t nonce, const std::string& reason);
  // The job's nonce space is used up: said loudly (`firstTime`: the same work sent again is
  // not announced twice), and fresh work is asked for on a new connection if none comes.
  void workExhausted(const MiningWork& work, std::uint64_t noncesSearched, bool firstTime = true);
  bool isLatestHeight(std::int64_t height);
  bool isLatestHeight(std::int64_t height, std::int64_t next);
  bool isStopped();
  MiningRecipient activeRecipient();
  void handle(const StratumEventValue& event, MiningRecipient recipient);
  // The user's pool list moved from one pool to another (positions from 0).
  void poolSwitched(std::size_t from, std::size_t to, const std::string& fromHost,
                    const std::string& toHost, const std::string& reason);
  void emitStatisticsSample();
  void stop();
  void finishSession();
  // Applies the schedule at `seconds` since it started, as the boundary timer does.
  void applySchedule(double seconds);

  void writeEvent(const std::string& type, std::map<std::string, std::string> fields);
  std::string redact(const std::string& text) const;

  struct Private {};
  MiningCoordinator(Private, std::shared_ptr<StatisticsStore> stats,
                    std::shared_ptr<JSONLEventWriter> writer, MiningCoordinatorSettings settings);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // One handler per pool event; each takes mutex_ itself.
  void on(const StratumEvent::Connected& event, MiningRecipient recipient);
  void on(const StratumEvent::Authorized& event, MiningRecipient recipient);
  void on(const StratumEvent::Job& event, MiningRecipient recipient);
  void on(const StratumEvent::Difficulty& event, MiningRecipient recipient);
  void on(const StratumEvent::ShareResult& event, MiningRecipient recipient);
  void on(const StratumEvent::ProtocolError& event, MiningRecipient recipient);
  void on(const StratumEvent::Notice& event, MiningRecipient recipient);
  void on(const StratumEvent::Disconnected& event, MiningRecipient recipient);

  void activate(MiningRecipient recipient, bool switched, std::optional<MiningRecipient> expected);
  void switchClient(MiningRecipient recipient, std::shared_ptr<MiningStratumClient> picked,
                    bool switched);  // under mutex_
  void notifyWorkObservers();        // under no lock
  void cancelReconnect();            // under mutex_
  void invalidateWork();             // under mutex_
  void userDisconnected(const StratumEvent::Disconnected& ended);
  void scheduleReconnect(double delay, std::uint64_t token);
  void say(ConsoleTopic topic, const std::string& line);
  void donationFailed(const std::string& reason);
  void startDonationTimeout(std::uint64_t token);
  void readinessCheck();  // under mutex_
  void scheduleBoundary();
  void scheduleRefresh(const MiningWork& work);   // under mutex_
  bool guarded(MiningRecipient recipient) const;  // under mutex_
  std::shared_ptr<MiningStratumClient> clientFor(MiningRecipient recipient) const;
  // The difficulty rule's lesson from a share the pool judged.
  void shareJudged(MiningRecipient recipient, bool beyondJobTarget, bool accepted,
                   std::string_view reasonKind);                      // under mutex_
  void abandonOutstanding(std::optional<MiningRecipient> recipient);  // under mutex_

  // What the coordinator knows of one recipient's pool session.
  struct PoolState {
    PoolDifficulty difficulty;
    std::optional<ErgoStratumJob> lastJob;
    std::optional<double> clampWarnedDifficulty;
  };

  PoolState& pool(MiningRecipient recipient) {  // under mutex_
    return pools_[recipient == MiningRecipient::donation ? 1 : 0];
  }
  MiningWork makeWork(const ErgoStratumJob& job, MiningRecipient recipient);  // under mutex_
  void reissueWork(MiningRecipient recipient);                                // under mutex_
  void publishJob(const ErgoStratumJob& job);                                 // under mutex_

  const std::shared_ptr<StatisticsStore> stats_;
  MiningCoordinatorSettings settings_;
  SessionEvents events_;
  const DifficultyPolicy difficultyPolicy_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::shared_ptr<DelayedTaskQueue> scheduleQueue_;

  // Everything below is guarded by mutex_.
  std::shared_ptr<MiningStratumClient> userClient_;
  std::shared_ptr<MiningStratumClient> donationClient_;
  std::shared_ptr<MiningStratumClient> activeClient_;
  MiningRecipient activeRecipient_ = MiningRecipient::user;
  MiningRecipient scheduledRecipient_ = MiningRecipient::user;
  std::optional<MiningWork> queuedJob_;
  std::uint64_t workCounter_ = 0;        // only grows; the stamp of the current work
  std::uint64_t replacingStamp_ = 0;     // the newest work that voided all work before it
  std::uint64_t activationCounter_ = 0;  // only grows; one per switch of the active client
  std::optional<std::int64_t> latestHeight_;
  bool stopped_ = false;
  bool stopFinalized_ = false;
  bool stopFinalizing_ = false;
  std::int64_t reconnectAttempt_ = 0;
  bool userConnectionUp_ = false;  // the user's pool connection got as far as Connected
  std::uint64_t reconnectGeneration_ = 0;
  std::shared_ptr<DelayedTaskQueue::Task> reconnectWorkItem_;
  std::optional<double> scheduleStartedAt_;
  std::shared_ptr<DelayedTaskQueue::Task> boundaryWorkItem_;
  std::shared_ptr<DelayedTaskQueue::Task> donationTimeoutWorkItem_;
  bool donationAuthorized_ = false;
  bool donationJobReceived_ = false;
  bool donationReady_ = false;
  bool donationFailureInProgress_ = false;
  std::int64_t currentCycleIndex_ = 0;
  ShareLedger ledger_;
  std::array<PoolState, 2> pools_;
  std::shared_ptr<DelayedTaskQueue::Task> refreshWorkItem_;
  std::function<void()> beforeStop_;
  std::uint64_t soleConsumerSeen_ = 0;

  // A leaf lock: taken alone, and observers run outside it on a copy.
  std::mutex observersMutex_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> workObservers_;
  std::uint64_t nextObserverToken_ = 0;
};

}  // namespace vantorick
