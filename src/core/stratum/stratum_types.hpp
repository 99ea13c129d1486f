#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/error.hpp"
#include "core/common/bytes.hpp"
#include "core/pow/uint256.hpp"

namespace vantorick {

// One unit of work from the pool; submittable only while its generation is current.
struct ErgoStratumJob {
  std::uint64_t generation = 0;
  std::string id;
  std::int64_t height = 0;
  Bytes message;
  std::int64_t version = 2;
  UInt256 target;
  bool cleanJobs = false;
  bool targetClamped = false;  // the pool's target was beyond 256 bits
  Bytes extraNoncePrefix;
  std::int64_t extraNonce2Size = 0;
  std::chrono::system_clock::time_point receivedAt;
  // Which connection of a pool list issued it (0 outside a list): a share goes back to the
  // pool of its job or nowhere.
  std::uint64_t source = 0;
};

// Why a connection ended or never came up, for the operator to act on.
enum class DisconnectCause {
  refused,          // nothing listens at any address
  dns,              // the host name gave no address
  tlsVerification,  // the pool's certificate is not trusted or names another host
  timeout,          // connect, TLS or the pool's handshake replies took too long
  closed,           // the pool closed the connection
  protocol,         // the pool's messages could not be used
  other,
};

// A few words for a status line: "refused", "DNS", "TLS verification", ...
std::string_view text(DisconnectCause cause);

namespace StratumEvent {
struct Disconnected {
  std::string reason;
  // Shares sent on the connection that ended and never answered.
  std::vector<std::int64_t> unansweredShareIDs = {};
  DisconnectCause cause = DisconnectCause::other;
  // What the miner does next. A pool list may have another pool to try at once, or a new
  // connection already up (its events follow); a single pool is retried after a back-off.
  enum class Next { retry, tryAtOnce, replaced } next = Next::retry;
  // The connection of a pool list that ended (its jobs' `source`): request ids are a pool's
  // own, so two pools of a list may use the same ones.
  std::uint64_t source = 0;
};
struct Difficulty {
  double value;
};
struct Job {
  ErgoStratumJob job;
};
struct ShareResult {
  std::int64_t id;
  bool accepted;
  std::optional<std::string> message;
  // The pool's own words for a rejection (bounded, control characters removed), when given.
  std::optional<std::string> poolText = std::nullopt;
  std::optional<std::int64_t> code = std::nullopt;  // the pool's error code
  bool block = false;                               // a solution a node took: a block found
  // Never delivered: its work was replaced before it could be (a node's candidate changed).
  bool stale = false;
  std::uint64_t source = 0;  // the connection of a pool list that answered, as in a job
};
struct ProtocolError {
  std::string text;
};
struct Connected {};
struct Authorized {};
// Something the operator should know that changes nothing: a pool's message, a request the
// client ignored. `kind` is a short fixed word, `text` is bounded and printable.
struct Notice {
  std::string kind;
  std::string text;
};
}  // namespace StratumEvent

using StratumEventValue =
    std::variant<StratumEvent::Disconnected, StratumEvent::Difficulty, StratumEvent::Job,
                 StratumEvent::ShareResult, StratumEvent::ProtocolError, StratumEvent::Connected,
                 StratumEvent::Authorized, StratumEvent::Notice>;

class StratumError : public Error {
 public:
  enum class Kind { invalidURL, unsupportedScheme, invalidJob, tooManyPendingShares, notReady };

  static StratumError invalidURL(const std::string& text) {
    return {Kind::invalidURL, "Invalid Stratum URL: " + text};
  }
  static StratumError unsupportedScheme(const std::string& scheme) {
    return {Kind::unsupportedScheme, "Unsupported Stratum URL scheme: " + scheme};
  }
  static StratumError invalidJob(const std::string& text) {
    return {Kind::invalidJob, "Invalid Ergo Stratum job: " + text};
  }
  static StratumError tooManyPendingShares(std::int64_t count) {
    return {Kind::tooManyPendingShares,
            "Stratum client already has " + std::to_string(count) + " pending share submissions"};
  }
  static StratumError notReady() {
    return {Kind::notReady, "Stratum client has not received subscription data and a job"};
  }

  Kind kind() const { return kind_; }

  // The error as a plain value, to cross threads; the receiving thread raises it again.
  struct Parts {
    Kind kind;
    std::string description;
  };
  Parts parts() const { return {kind_, description()}; }
  static StratumError fromParts(const Parts& parts) { return {parts.kind, parts.description}; }

 private:
  StratumError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace vantorick
