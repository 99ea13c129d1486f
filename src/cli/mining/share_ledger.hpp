#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mining/session_events.hpp"
#include "core/stats/statistics_store.hpp"
#include "core/stratum/early_answers.hpp"

namespace vantorick {

// A sent share: its recipient, the connection of a pool list it went to (its job's
// `source`), and that pool's request id.
struct ShareKey {
  MiningRecipient recipient = MiningRecipient::user;
  std::uint64_t source = 0;
  std::int64_t id = 0;
  auto operator<=>(const ShareKey&) const = default;
};

// The shares sent and not answered yet, the answers that came before their send returned, and
// the one decision of what became of each share (accepted, rejected, stale or unanswered),
// with its counts and its record. Every share sent is settled exactly once, so found =
// accepted + rejected + stale + unanswered + outstanding at every reading.
//
// Not thread-safe: the coordinator calls it under its own lock (mutex_), except
// `recordUnsent`, which touches only the statistics store and the event writer.
class ShareLedger {
 public:
  // A sent share waiting for its answer.
  struct Share {
    bool beyondJobTarget = false;  // met the share target, not the job's own
    std::optional<std::int64_t> device;
    std::uint64_t nonce = 0;
    std::optional<std::size_t> poolPosition;  // in the user's pool list, from 0
  };
  // What became of a sent share.
  struct Outcome {
    enum class Kind { accepted, rejected, unanswered, stale } kind;
    std::optional<std::string> message;
    std::optional<std::string> poolText;
    std::optional<std::int64_t> code;
  };
  struct Effects {
    std::shared_ptr<StatisticsStore> stats;
    SessionEvents* events = nullptr;
    // A line for the operator when the user's pool rejects a share.
    std::function<void(const std::string&)> rejected;
    // The pool judged a share (accepted or rejected, with the rejection's kind): what the
    // difficulty rule learns from.
    std::function<void(MiningRecipient, bool beyondJobTarget, bool accepted,
                       std::string_view reasonKind)>
        judged;
  };

  explicit ShareLedger(Effects effects);

  // Around a pool client's submit, whose answer may come before it returns.
  void sendStarted(MiningRecipient recipient);
  void sendFailed(MiningRecipient recipient);
  // The share went out as `key`: counted found and submitted, then settled by an answer that
  // came first (unless `settleEarlyAnswer` is false: the session is already over), or kept
  // until its answer.
  void sent(const ShareKey& key, const Share& share, bool settleEarlyAnswer);
  // True when the answer settled a share that was waiting for it.
  bool answerArrived(const ShareKey& key, Outcome outcome);
  // Nothing more will be read from the recipient's pool (every pool when none is given): its
  // waiting shares are unanswered.
  void abandon(std::optional<MiningRecipient> recipient);
  bool awaitsAnswers() const { return !outstanding_.empty(); }

  // A share found and never sent: counted found and stale, with its record.
  void recordUnsent(MiningRecipient recipient, std::optional<std::int64_t> device,
                    const std::string& jobID, std::uint64_t nonce, const std::string& reason);

 private:
  using Early = EarlyAnswers<std::pair<std::uint64_t, std::int64_t>, Outcome>;

  void settle(const ShareKey& key, const Share& share, const Outcome& outcome);
  void settleJudged(const ShareKey& key, const Share& share, const Outcome& outcome,
                    std::map<std::string, std::string> fields);
  Early& early(MiningRecipient recipient) {
    return early_[recipient == MiningRecipient::donation ? 1 : 0];
  }

  Effects effects_;
  std::map<ShareKey, Share> outstanding_;  // sent, unanswered
  std::array<Early, 2> early_;             // by recipient
};

}  // namespace vantorick
