#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/common/bytes.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick::testnode {

// Ways the node can misbehave, for tests of the miner.
enum class Misbehaviour {
  slow,               // every answer waits `slowSeconds` first
  serverError,        // /mining/candidate answers HTTP 500
  garbage,            // /mining/candidate answers text that is not JSON
  truncated,          // /mining/candidate answers half of its JSON
  missingField,       // /mining/candidate has no "b"
  hugeTarget,         // "b" has 80 digits (beyond 2^256)
  zeroTarget,         // "b" is 0
  hugeBody,           // /mining/candidate answers 10 MB
  changingCandidate,  // a new candidate (new message) every second
  failSolutions,      // /mining/solution answers HTTP 500 (nothing is taken)
};

std::optional<Misbehaviour> misbehaviourFromText(const std::string& text);

struct NodeOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  std::int64_t height = 614400;
  std::optional<std::int64_t> tableSize;  // the height's own when absent
  UInt256 target = UInt256::max();        // b
  std::string network = "mainnet";
  Bytes publicKey;                    // 33 bytes; a fixed key when empty
  std::optional<std::string> apiKey;  // required on every request when set
  bool synced = true;                 // fullHeight behind headersHeight when false
  bool mining = true;                 // isMining, and /mining/candidate answering at all
  double slowSeconds = 2;
  std::set<Misbehaviour> misbehaviours;
};

struct NodeStatistics {
  std::size_t requests = 0;
  std::size_t infoRequests = 0;
  std::size_t candidateRequests = 0;
  std::size_t solutionRequests = 0;
  std::size_t accepted = 0;  // solutions taken: blocks found
  std::size_t rejected = 0;
  std::size_t refusedKeys = 0;  // requests without the right api_key
  std::size_t candidates = 0;   // candidates made so far
};

// An Ergo node's mining API on loopback (HTTP/1.1 with keep-alive): its own thread and Asio
// context. Solutions are checked with the CPU reference; a taken one starts the next height.
class TestNode {
 public:
  explicit TestNode(NodeOptions options);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // http://127.0.0.1:PORT

  void setMisbehaviours(std::set<Misbehaviour> misbehaviours);
  // A new candidate: a fresh message at the same height, or the next height.
  void newCandidate(bool nextHeight = false);

  struct Candidate {
    Bytes message;
    std::int64_t height = 0;
    std::int64_t tableSize = 0;
    UInt256 target;
  };
  Candidate candidate() const;

  NodeStatistics statistics() const;
  // Waits until the predicate holds for the statistics, at most `seconds`.
  bool waitFor(const std::function<bool(const NodeStatistics&)>& predicate, double seconds) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorick::testnode
