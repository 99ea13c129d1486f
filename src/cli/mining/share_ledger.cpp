/*
 * Follows each sent share from its submit to one outcome. A submit is bracketed by sendStarted and
 * then either sent or sendFailed. An answer either finds its share in outstanding_ or is kept in
 * early_ until sent looks for it. Answers and abandon both end in settle, which updates the
 * statistics and writes the record; accepted and rejected shares go on to settleJudged, which also
 * tells the judged callback.
 */
#include "cli/mining/share_ledger.hpp"

#include "cli/mining/mining_coordinator.hpp"
#include "core/common/bytes.hpp"
#include "core/common/number_text.hpp"
#include "core/stratum/rejection_reasons.hpp"

namespace vantorick {
namespace {

// Far above the pool client's own limit of unanswered shares.
constexpr std::size_t kMaximumEarlyAnswers = 4096;

}  // namespace

// One store for each recipient, in the order early() indexes them: user 0, donation 1.
ShareLedger::ShareLedger(Effects effects)
    : effects_(std::move(effects)),
      early_{Early(kMaximumEarlyAnswers), Early(kMaximumEarlyAnswers)} {}

void ShareLedger::sendStarted(MiningRecipient recipient) {
  early(recipient).sendStarted();
}

void ShareLedger::sendFailed(MiningRecipient recipient) {
  early(recipient).sendEnded();
}

// Found and submitted are counted before anything else, so an early answer settled here never adds
// a result ahead of its share. A share enters outstanding_ only when no answer was waiting for it.
void ShareLedger::sent(const ShareKey& key, const Share& share, bool settleEarlyAnswer) {
  effects_.stats->recordShareSubmitted(key.recipient, /*alsoFound=*/true, share.device);
  auto& answers = early(key.recipient);
  if (const auto answer = answers.take({key.source, key.id})) {
    if (settleEarlyAnswer) settle(key, share, *answer);
  } else {
    outstanding_.emplace(key, share);
  }
  answers.sendEnded();
}

bool ShareLedger::answerArrived(const ShareKey& key, Outcome outcome) {
  const auto found = outstanding_.find(key);
  // No share waits under this key, as happens when the pool answers before submit has returned.
  // The answer is kept for sent to take.
  if (found == outstanding_.end()) {
    early(key.recipient).keep({key.source, key.id}, std::move(outcome));
    return false;
  }
  // Copied because erase destroys the map entry. Erasing first means the share no longer counts as
  // outstanding when settle runs its callbacks.
  const Share share = found->second;
  outstanding_.erase(found);
  settle(key, share, outcome);
  return true;
}

void ShareLedger::abandon(std::optional<MiningRecipient> recipient) {
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    if (recipient && it->first.recipient != *recipient) {
      ++it;
      continue;
    }
    // Key and share are copies, since the erase on the next line frees the entry they come from;
    // erase also returns the iterator that continues the loop.
    const auto [key, share] = *it;
    it = outstanding_.erase(it);
    settle(key, share, Outcome{Outcome::Kind::unanswered, {}, {}, {}});
  }
}

// Touches neither outstanding_ nor early_. With no request there is no request id, so the record
// carries the job's id instead.
void ShareLedger::recordUnsent(MiningRecipient recipient, std::optional<std::int64_t> device,
                               const std::string& jobID, std::uint64_t nonce,
                               const std::string& reason) {
  effects_.stats->recordShareStale(recipient, /*alsoFound=*/true, device);
  auto fields = SessionEvents::recipientFields(recipient);
  if (device) fields["device"] = numberText(*device);
  fields["id"] = jobID;
  fields["nonce"] = hex(nonceBytes(nonce));
  fields["reason"] = reason;
  effects_.events->write("share_stale", std::move(fields));
}

void ShareLedger::settle(const ShareKey& key, const Share& share, const Outcome& outcome) {
  auto fields = SessionEvents::recipientFields(key.recipient);
  if (share.device) fields["device"] = numberText(*share.device);
  // Enough to match each record with the pool's own log, share by share.
  fields["request_id"] = numberText(key.id);
  fields["nonce"] = hex(nonceBytes(share.nonce));
  // Positions count from 0 in the ledger and from 1 in the record: the first pool of the list is
  // written as 1.
  if (share.poolPosition) {
    fields["pool"] = numberText(static_cast<std::int64_t>(*share.poolPosition) + 1);
  }
  switch (outcome.kind) {
    case Outcome::Kind::unanswered:
      effects_.stats->recordShareUnanswered(key.recipient);
      effects_.events->write("share_unanswered", std::move(fields));
      return;
    case Outcome::Kind::stale:
      effects_.stats->recordSubmittedShareStale(key.recipient, share.device);
      // Needs no redaction here, because the event writer redacts "reason" itself.
      if (outcome.message) fields["reason"] = *outcome.message;
      effects_.events->write("share_stale", std::move(fields));
      return;
    case Outcome::Kind::accepted:
    case Outcome::Kind::rejected:
      settleJudged(key, share, outcome, std::move(fields));
      return;
  }
}

void ShareLedger::settleJudged(const ShareKey& key, const Share& share, const Outcome& outcome,
                               std::map<std::string, std::string> fields) {
  const bool accepted = outcome.kind == Outcome::Kind::accepted;
  effects_.stats->recordShareResult(key.recipient, accepted, share.device);
  std::string_view label;
  if (!accepted) {
    label = rejectionReasonLabel(outcome.code, outcome.poolText.value_or(""));
    // A donation share's rejection is still counted, recorded and passed to judged, but without
    // reason fields, a reason statistic or a line for the operator.
    if (key.recipient == MiningRecipient::user) {
      // Prefers the pool's own words, then the message, then the fixed text. It is redacted here
      // because it goes to the statistics and the operator without passing through
      // SessionEvents::write.
      const std::string reasonText = effects_.events->redact(
          outcome.poolText.value_or(outcome.message.value_or("pool rejected share")));
      effects_.stats->recordRejectionReason(std::string(label), reasonText);
      if (outcome.message) fields["reason"] = *outcome.message;
      // "pool_reason" is not among the fields that write redacts, so it has to be redacted before
      // it is stored.
      if (outcome.poolText) fields["pool_reason"] = effects_.events->redact(*outcome.poolText);
      fields["reason_kind"] = std::string(label);
      if (effects_.rejected) {
        effects_.rejected("pool: share " + numberText(key.id) + " rejected: " + reasonText);
      }
    }
  }
  effects_.events->write(accepted ? "share_accepted" : "share_rejected", std::move(fields));
  // Stale and unanswered shares never get here, so the callback hears only real verdicts. For an
  // accepted share the label is empty.
  if (effects_.judged) effects_.judged(key.recipient, share.beyondJobTarget, accepted, label);
}

}  // namespace vantorick
