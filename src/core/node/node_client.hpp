#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/delayed_task_queue.hpp"
#include "core/node/node_http.hpp"
#include "core/pow/ergo_address.hpp"
#include "core/stratum/mining_client.hpp"

namespace vantorick {

struct NodeClientOptions {
  NodeHTTPOptions http;
  ErgoNetwork network = ErgoNetwork::mainnet;  // a node on another network is refused
  // The wallet's key: a candidate for another key is refused. Any key when absent.
  std::optional<Bytes> expectedPublicKey;
  double pollSeconds = 1;
  // An unchanged candidate is handed out again this often, as pools re-send a job: a pool
  // list takes a long silence for a hung pool.
  double rebroadcastSeconds = 60;
  double infoSeconds = 30;  // how often /info is read again for the warning
  double solutionRetryMaximumSeconds = 4;
  // The node's state for the operator (not synced, not mining) whenever it changes; nothing
  // once all is well again. On the client's own threads.
  std::function<void(const std::optional<std::string>&)> warning;
};

// Solo mining through an Ergo node's REST API, seen by the coordinator as one more pool: it
// polls /mining/candidate and turns a changed candidate into a Job (the whole 8-byte nonce is
// the miner's, the share target is the network target b), and a share into a POST of
// /mining/solution whose answer is the share's result. A failed exchange ends the "connection"
// with a Disconnected event, so the coordinator's back-off and the pool list apply unchanged;
// a solution whose POST failed is sent again until its candidate is replaced.
//
// Two queues of its own, each with its own HTTP connection: one polls, one sends solutions,
// so a slow candidate never holds a solution back. Events go to the handler from either queue,
// never under the client's lock. Queued work holds the client weakly.
class NodeClient : public MiningStratumClient, public std::enable_shared_from_this<NodeClient> {
 public:
  using Handler = std::function<void(const StratumEventValue&)>;

  // Parses the URL (StratumError for anything but http:// and https://); does not connect.
  static std::shared_ptr<NodeClient> create(const std::string& url, Handler handler,
                                            NodeClientOptions options = {});
  ~NodeClient() override;

  void connect() override;
  void disconnect() override;
  // Throws notReady unless the job is the current candidate of a live session.
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce) override;
  std::string host() const override { return host_; }
  // Solutions of the current candidate only, and none once the node took a block for it.
  bool takesSharesFor(const ErgoStratumJob& job) const override;

  struct Private {};
  NodeClient(Private, const PoolURL& url, Handler handler, NodeClientOptions options);

 private:
  struct Pending {
    std::uint64_t nonce = 0;
    std::uint64_t generation = 0;
    int attempts = 0;
    // A POST is under way: its answer settles it, even once the candidate has moved on (the
    // node moves on as soon as it takes a solution).
    bool sending = false;
  };

  void startSession(std::uint64_t session);                // poll queue
  void poll(std::uint64_t session, std::uint64_t chain);   // poll queue
  void schedulePoll(std::uint64_t chain, double seconds);  // under mutex_
  void fail(std::uint64_t session, const std::string& reason, DisconnectCause cause);
  void setWarning(std::optional<std::string> info, std::optional<std::string> candidate);
  bool checkInfo(std::uint64_t session);  // poll queue; false once the session failed
  void send(std::int64_t id);             // solution queue
  void emit(const StratumEventValue& event);

  const std::string host_;
  const Handler handler_;
  const NodeClientOptions options_;
  std::unique_ptr<NodeHTTP> pollHTTP_;      // poll queue only
  std::unique_ptr<NodeHTTP> solutionHTTP_;  // solution queue only
  std::shared_ptr<DelayedTaskQueue> pollQueue_;
  std::shared_ptr<DelayedTaskQueue> solutionQueue_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t session_ = 0;  // grows on every connect, disconnect and failure
  bool running_ = false;       // a session is up (or coming up)
  std::uint64_t chain_ = 0;    // the live chain of polls; older chains end
  std::optional<NodeCandidate> candidate_;
  bool jobSent_ = false;  // the candidate went out as a job in this session
  std::uint64_t generation_ = 0;
  // The candidate a solution was taken for: the chain has moved on, its other solutions are
  // stale even before the next poll shows the new candidate.
  std::optional<std::uint64_t> solvedGeneration_;
  std::chrono::steady_clock::time_point jobSentAt_{};
  std::chrono::steady_clock::time_point infoReadAt_{};
  std::map<std::int64_t, Pending> pending_;
  std::int64_t nextID_ = 0;
  std::optional<std::string> infoWarning_;
  std::optional<std::string> candidateWarning_;
  std::optional<std::string> reportedWarning_;
};

}  // namespace vantorick
