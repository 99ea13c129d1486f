#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/delayed_task_queue.hpp"
#include "core/stratum/early_answers.hpp"
#include "core/stratum/mining_client.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// When a pool list gives up on a pool, and when it looks at the first one again.
struct PoolFailoverSettings {
  int failedAttempts = 3;            // connections in a row that delivered no job
  double jobSilenceSeconds = 180;    // connected, and no job nor answer for this long: hung
  double answerSilenceSeconds = 60;  // shares pending, and no answer for this long: hung
  double primaryRetrySeconds = 60;   // on a backup, how often the first pool is tried
  double checkSeconds = 1;           // how often a connected pool is looked at
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// A move from one pool of the list to another (positions from 0).
struct PoolSwitch {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string reason;
};

// The user's pools in priority order, seen by the coordinator as one client; each pool is a
// client of its own whose disconnect sends no event. Only the active
// pool's events reach the coordinator. It moves to the next pool after `failedAttempts`
// connections in a row without a job, or when the connected pool is hung; on a backup it
// connects the first pool in the background and moves back once that one has authorized.
//
// Locks: events_ serializes the pools' events and the timers (held while the coordinator
// handles them); state_ is a leaf, held only to read or change the fields below it, so that
// the coordinator may call connect, disconnect and submit under its own lock.
class PoolFailover : public MiningStratumClient, public std::enable_shared_from_this<PoolFailover> {
 public:
  using PoolFactory = std::function<std::shared_ptr<MiningStratumClient>(
      std::size_t position, std::function<void(const StratumEventValue&)> handler)>;
  struct Observer {
    std::function<void(const StratumEventValue&)> forward;  // to the coordinator
    std::function<void(const PoolSwitch&)> switched;
    // After each look at the connected pool (whether it is hung); optional.
    std::function<void()> checked;
  };

  static std::shared_ptr<PoolFailover> create(std::size_t count, const PoolFactory& factory,
                                              Observer observer, PoolFailoverSettings settings);
  ~PoolFailover() override;

  void connect() override;
  void disconnect() override;
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce) override;

  std::string host() const override;  // the active pool's
  std::optional<std::size_t> positionOf(const ErgoStratumJob& job) const override;
  bool takesSharesFor(const ErgoStratumJob& job) const override;
  std::size_t activePosition() const;
  std::size_t size() const { return pools_.size(); }
  // Moves to `position` at once, as the operator asks (a connected pool is left as a hung one
  // is). `stay` keeps the list there: the first pool is not tried again until the next such
  // call, or until the list leaves that pool by its own rules. False when already there (the
  // `stay` still counts).
  bool switchTo(std::size_t position, bool stay);

  struct Private {};
  PoolFailover(Private, Observer observer, PoolFailoverSettings settings);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Role { active, probe, ignored };

  void onEvent(std::size_t position, const StratumEventValue& event);  // under events_
  void onActiveEvent(const StratumEventValue& event);                  // under events_
  void onProbeEvent(const StratumEventValue& event);                   // under events_
  // `asked`: the operator's move, not one of the list's rules; `forward`: the ended connection
  // is reported (none when the list is not connected).
  void moveTo(std::size_t position, const std::string& reason, StratumEvent::Disconnected ended,
              bool asked = false, bool forward = true);
  void check();                             // under events_
  void scheduleCheck();                     // takes state_
  void scheduleProbe();                     // under state_
  std::vector<std::int64_t> takePending();  // under state_

  std::vector<std::shared_ptr<MiningStratumClient>> pools_;
  Observer observer_;
  PoolFailoverSettings settings_;
  std::shared_ptr<DelayedTaskQueue> timers_;
  std::mutex events_;
  mutable std::mutex state_;

  // Guarded by state_.
  bool running_ = false;
  std::size_t active_ = 0;
  std::uint64_t epoch_ = 1;  // the `source` of the active pool's jobs; grows on every move
  int failures_ = 0;
  bool sawJob_ = false;
  bool authorized_ = false;
  std::optional<Clock::time_point> lastJobAt_;
  std::optional<Clock::time_point> lastAnswerAt_;
  std::map<std::int64_t, Clock::time_point> pending_;  // shares sent to the active pool
  EarlyAnswers<std::int64_t> answeredEarly_;           // answers that came before submit returned
  std::vector<std::size_t> positions_{0, 0};           // by epoch: the pool each one used
  // After a move, the pool left: the coordinator names it when it reports the ended connection.
  std::optional<std::string> leftHost_;
  bool probing_ = false;
  bool stay_ = false;  // the operator keeps the list where it is: no probe of the first pool
  std::vector<StratumEventValue> probeEvents_;  // what the first pool said before it is used
  std::shared_ptr<DelayedTaskQueue::Task> probeTask_;
  std::shared_ptr<DelayedTaskQueue::Task> checkTask_;
};

}  // namespace vantorick
