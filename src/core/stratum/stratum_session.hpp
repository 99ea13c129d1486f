#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/text.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// The pool session without its transport: framing, the handshake, jobs and shares.
// Every call happens on the owning client's queue; nothing here is thread-safe on its own.
class StratumSession {
 public:
  static constexpr std::size_t maximumBufferedBytes = 1048576;
  static constexpr std::size_t maximumPendingShares = 1024;
  static constexpr const char* clientAgent = "vantorick/0.1.0";

  struct Callbacks {
    std::function<void(const StratumEventValue&)> emit;  // the client's handler
    std::function<void(std::string line)> writeLine;     // one request, with its line feed
    std::function<void()> closeConnection;               // drop the current transport
    // The pool asked to be reconnected (to its own host), on `port` when given, after
    // `waitSeconds`. The client drops the connection and reports the disconnect itself.
    std::function<void(std::optional<std::uint16_t> port, double waitSeconds)> reconnect;
  };

  // Jobs replaced with clean_jobs false stay submittable; this many at most.
  static constexpr std::size_t maximumValidJobs = 16;
  // The longest wait a client.reconnect may ask for.
  static constexpr double maximumReconnectWaitSeconds = 600;

  using Clock = std::chrono::steady_clock;

  // A submission with no reply for this long is no longer pending (some pools silently drop
  // shares; without a limit they would fill the pending set for good).
  static constexpr Clock::duration defaultPendingShareLifetime = std::chrono::minutes(10);

  StratumSession(std::string user, std::string password, Callbacks callbacks,
                 Clock::duration pendingShareLifetime = defaultPendingShareLifetime,
                 std::function<Clock::time_point()> now = Clock::now);

  // Lifecycle of one connection.
  void connectStarted();
  void connectionReady();
  void connectionFailed(const std::string& reason, DisconnectCause cause);
  void disconnected();

  // Bytes read from the current connection. False when the session failed the connection.
  bool receive(std::span<const std::uint8_t> bytes);

  // A share for `job`; gives its request id. Throws notReady or tooManyPendingShares.
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce);

  // The pool's host name, to tell a reconnect to the same host from one to another.
  void setHost(std::string host) { host_ = std::move(host); }

  std::uint64_t generation() const { return generation_; }
  std::size_t bufferedBytes() const { return buffer_.size(); }
  std::size_t pendingShares() const { return pendingShareIDs_.size(); }
  bool ready() const { return ready_; }
  bool authorized() const { return authorized_; }

 private:
  enum class Flow { next, stop };
  Flow processBuffer();
  Flow handleLine(std::string_view line);
  void handleMessage(const nlohmann::json& message);
  void handleNotification(const std::string& method, const nlohmann::json& params);
  void handleReply(std::int64_t id, const nlohmann::json& message);
  void handleSubscribeResult(const nlohmann::json& message);
  void handleAuthorizeResult(const nlohmann::json& message);
  void handleShareReply(std::int64_t id, const nlohmann::json& message);
  void handleSetExtranonce(const nlohmann::json& params);
  void handleReconnectRequest(const nlohmann::json& params);
  void notice(const std::string& kind, const std::string& text);
  void send(std::int64_t id, const std::string& method, nlohmann::json params);
  void failConnection(const std::string& reason, DisconnectCause cause);
  // Gives the ids of the shares that were still waiting for their answer.
  std::vector<std::int64_t> resetConnectionState();
  void expirePendingShares();

  std::string user_;
  std::string password_;
  Callbacks callbacks_;
  Clock::duration pendingShareLifetime_;
  std::function<Clock::time_point()> now_;

  std::string buffer_;
  std::int64_t nextID_ = 10;
  std::uint64_t generation_ = 0;
  Bytes extraNoncePrefix_;
  std::int64_t extraNonce2Size_ = 0;
  std::map<std::int64_t, Clock::time_point> pendingShareIDs_;  // id -> when it was sent
  std::deque<std::uint64_t> validGenerations_;  // submittable jobs of this connection, oldest first
  std::optional<std::pair<Bytes, std::int64_t>> nextExtranonce_;  // for the next job
  std::string host_;
  bool ready_ = false;
  bool authorized_ = false;
  bool subscribeInFlight_ = false;
  bool authorizeInFlight_ = false;
  bool reconnectRequested_ = false;
};

// Validates "mining.notify" parameters into a job, or nothing.
std::optional<ErgoStratumJob> parseJob(const nlohmann::json& params, std::uint64_t generation,
                                       const Bytes& extraNoncePrefix, std::int64_t extraNonce2Size);

}  // namespace vantorick
