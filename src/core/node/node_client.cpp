/*
 * Runs solo mining as a polling loop plus a sender of solutions, both reporting through the
 * handler. connect() queues startSession, which checks /info and enters poll; poll fetches the
 * candidate, emits a job when needed and schedules itself again. submit() records a solution in
 * pending_ and queues send, which posts it and settles or retries it. The two sides meet in the
 * state under mutex_, where three counters void outdated work: session_ for connections, chain_
 * for polling loops, generation_ for candidates. HTTP exchanges and events happen without the
 * lock, so the counters are compared again afterwards.
 */
#include "core/node/node_client.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/common/backoff.hpp"
#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

// What a refused request says, with a hint where the fix is the operator's.
std::string refusal(const std::string& path, const NodeResponse& response) {
  std::string text = "the node answered " + path + " with HTTP " + std::to_string(response.status) +
                     ": " + nodeErrorText(response.body);
  if (response.status == 401 || response.status == 403) {
    text += " (check VANTORICK_NODE_API_KEY)";
  }
  return text;
}

}  // namespace

// The object must be owned by a shared_ptr, because queued tasks reach it through weak_from_this.
std::shared_ptr<NodeClient> NodeClient::create(const std::string& url, Handler handler,
                                               NodeClientOptions options) {
  const PoolURL parsed = PoolURL::parse(url);
  if (!parsed.node) throw StratumError::unsupportedScheme(url.substr(0, url.find(':')));
  return std::make_shared<NodeClient>(Private{}, parsed, std::move(handler), std::move(options));
}

NodeClient::NodeClient(Private, const PoolURL& url, Handler handler, NodeClientOptions options)
    : host_(url.redactedHost()),
      handler_(std::move(handler)),
      options_(std::move(options)),
      pollHTTP_(std::make_unique<NodeHTTP>(url, options_.http)),
      solutionHTTP_(std::make_unique<NodeHTTP>(url, options_.http)),
      pollQueue_(makeDelayedTaskQueue("dev.vantorick.node")),
      solutionQueue_(makeDelayedTaskQueue("dev.vantorick.node-solutions")) {}

NodeClient::~NodeClient() {
  // The queues first: their threads may still use the HTTP handles.
  pollQueue_.reset();
  solutionQueue_.reset();
}

// Call it without holding mutex_: a handler that calls back into submit() or disconnect() would
// lock the same non-recursive mutex again.
void NodeClient::emit(const StratumEventValue& event) {
  if (handler_) handler_(event);
}

// Raising both counters voids tasks left from an earlier session. candidate_ and generation_ stay,
// so if the node still offers the same candidate, solutions kept by fail() remain current;
// clearing jobSent_ makes the first poll emit a job even then.
void NodeClient::connect() {
  std::lock_guard lock(mutex_);
  const std::uint64_t session = ++session_;
  running_ = true;
  jobSent_ = false;
  ++chain_;
  pollQueue_->after(0, [weak = weak_from_this(), session] {
    if (const auto self = weak.lock()) self->startSession(session);
  });
}

// Emits no event. A POST already under way finds its entry gone when it returns and reports
// nothing.
void NodeClient::disconnect() {
  std::lock_guard lock(mutex_);
  ++session_;
  ++chain_;
  running_ = false;
  // The coordinator settles what it sent; nothing is sent again.
  pending_.clear();
}

void NodeClient::fail(std::uint64_t session, const std::string& reason, DisconnectCause cause) {
  {
    std::lock_guard lock(mutex_);
    // The first failure raises session_, so a second one from the same session, or one arriving
    // after disconnect(), is silent.
    if (session != session_) return;
    ++session_;
    ++chain_;
    running_ = false;
  }
  // Solutions waiting for a resend stay: the node may come back with the same candidate.
  emit(StratumEvent::Disconnected{reason, {}, cause, StratumEvent::Disconnected::Next::retry});
}

// Stores both warnings and reports the more pressing one: the candidate's hides the one from
// /info. The callback runs after the lock is released, and only on a change.
void NodeClient::setWarning(std::optional<std::string> info, std::optional<std::string> candidate) {
  std::optional<std::string> changed;
  // Needed beside changed, because an empty changed is itself news: the warning has cleared.
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    infoWarning_ = std::move(info);
    candidateWarning_ = std::move(candidate);
    const auto current = candidateWarning_ ? candidateWarning_ : infoWarning_;
    if (current != reportedWarning_) {
      reportedWarning_ = current;
      changed = current;
      report = true;
    }
  }
  if (report && options_.warning) options_.warning(changed);
}

// On false, fail() has already been called and the caller just returns. The time of reading is
// stamped only after a good answer.
bool NodeClient::checkInfo(std::uint64_t session) {
  NodeInfo info;
  try {
    const auto response = pollHTTP_->get("/info");
    if (response.status != 200) {
      fail(session, refusal("/info", response), DisconnectCause::protocol);
      return false;
    }
    info = parseNodeInfo(response.body);
  } catch (const NodeError& error) {
    fail(session, error.description(), error.cause());
    return false;
  }
  const std::string expected(rawValue(options_.network));
  // A node that does not name its network is let through.
  if (info.network && *info.network != expected) {
    fail(session, "the node is on " + *info.network + ", not on " + expected + " (--network)",
         DisconnectCause::protocol);
    return false;
  }
  std::optional<std::string> candidateWarning;
  {
    std::lock_guard lock(mutex_);
    infoReadAt_ = Clock::now();
    candidateWarning = candidateWarning_;
  }
  // The candidate's warning is passed back as it was, since /info says nothing about it.
  setWarning(nodeInfoWarning(info), candidateWarning);
  return true;
}

void NodeClient::startSession(std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    if (session != session_) return;
  }
  if (!checkInfo(session)) return;
  std::uint64_t chain = 0;
  {
    std::lock_guard lock(mutex_);
    // The exchange in checkInfo ran unlocked, so a disconnect may have come in meanwhile; then no
    // Connected may be emitted.
    if (session != session_) return;
    chain = chain_;
  }
  emit(StratumEvent::Connected{});
  emit(StratumEvent::Authorized{});
  // Called directly after both events, so the handler sees Connected and Authorized before the
  // first job.
  poll(session, chain);
}

// The caller holds mutex_, as session_ is read here. The task carries both counters and poll drops
// it if either has moved.
void NodeClient::schedulePoll(std::uint64_t chain, double seconds) {
  const std::uint64_t session = session_;
  pollQueue_->after(seconds, [weak = weak_from_this(), session, chain] {
    if (const auto self = weak.lock()) self->poll(session, chain);
  });
}

// One round of the loop. It goes on only by scheduling the next round at its end; each return
// before that ends the chain, either because the session failed or because a newer chain has taken
// over.
void NodeClient::poll(std::uint64_t session, std::uint64_t chain) {
  bool readInfo = false;
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || chain != chain_) return;
    readInfo = secondsSince(infoReadAt_) >= options_.infoSeconds;
  }
  if (readInfo && !checkInfo(session)) return;

  NodeCandidate candidate;
  try {
    const auto response = pollHTTP_->get("/mining/candidate");
    if (response.status != 200) {
      const std::string text = refusal("/mining/candidate", response);
      std::optional<std::string> info;
      {
        std::lock_guard lock(mutex_);
        info = infoWarning_;
      }
      // A refused key is the operator's to fix, not the node's state.
      const bool refused = response.status == 401 || response.status == 403;
      setWarning(info, refused ? std::nullopt
                               : std::optional<std::string>("node not mining (" + text + ")"));
      fail(session, text, DisconnectCause::protocol);
      return;
    }
    candidate = parseNodeCandidate(response.body);
  } catch (const NodeError& error) {
    fail(session, error.description(), error.cause());
    return;
  }
  if (options_.expectedPublicKey && candidate.publicKey != *options_.expectedPublicKey) {
    fail(session,
         "the node mines for the key of " +
             addressOfPublicKey(candidate.publicKey, options_.network) + ", not for the wallet " +
             addressOfPublicKey(*options_.expectedPublicKey, options_.network),
         DisconnectCause::protocol);
    return;
  }
  {
    std::optional<std::string> info;
    {
      std::lock_guard lock(mutex_);
      info = infoWarning_;
    }
    // A good candidate clears its own warning but leaves the one from /info standing.
    setWarning(info, std::nullopt);
  }

  std::optional<StratumEvent::Job> job;
  std::vector<std::int64_t> replaced;
  {
    std::lock_guard lock(mutex_);
    // Checked again after the unlocked exchange, so that a late answer cannot overwrite the
    // candidate of a newer session or chain.
    if (session != session_ || chain != chain_) return;
    const bool changed = !candidate_ || candidate_->message != candidate.message ||
                         candidate_->height != candidate.height;
    if (changed) {
      // Raised before the loop, so waiting solutions now belong to an older number. Going from 7
      // to 8, a waiting solution of 7 is dropped and reported stale, while one being posted stays
      // for send to settle.
      ++generation_;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.generation != generation_ && !it->second.sending) {
          replaced.push_back(it->first);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A candidate target change alone is taken too (the node's b moves with the difficulty).
    const bool targetChanged = candidate_ && candidate_->target != candidate.target;
    // Besides a change, the first round of a session and a long silence also bring out a job. With
    // the defaults, an unchanged candidate polled every second is emitted again after 60 seconds,
    // with cleanJobs false.
    if (changed || targetChanged || !jobSent_ ||
        secondsSince(jobSentAt_) >= options_.rebroadcastSeconds) {
      ErgoStratumJob value;
      value.generation = generation_;
      // Height 1000 and a message starting with bytes 1, 2, 3, 4 give "1000-01020304".
      value.id =
          std::to_string(candidate.height) + "-" + hex(std::span(candidate.message).first(4));
      value.height = candidate.height;
      value.message = candidate.message;
      value.target = candidate.target;
      // The node takes solutions of its current candidate only: a new message voids the old.
      value.cleanJobs = changed || !jobSent_;
      value.extraNonce2Size = 8;
      value.receivedAt = std::chrono::system_clock::now();
      job = StratumEvent::Job{std::move(value)};
      // Set only now, as cleanJobs above depends on the old value.
      jobSent_ = true;
      jobSentAt_ = Clock::now();
    }
    candidate_ = std::move(candidate);
  }
  // Dropped solutions are settled before the job that replaces them goes out, and outside the
  // lock.
  for (const auto id : replaced) {
    StratumEvent::ShareResult result{id, false,
                                     "the node's candidate changed before the solution reached it"};
    result.stale = true;
    emit(result);
  }
  if (job) emit(*job);
  std::lock_guard lock(mutex_);
  // The handlers may have disconnected, or a solution may have been taken, while the events went
  // out; either way this chain must not continue.
  if (session == session_ && chain == chain_) schedulePoll(chain, options_.pollSeconds);
}

bool NodeClient::takesSharesFor(const ErgoStratumJob& job) const {
  std::lock_guard lock(mutex_);
  return running_ && candidate_ && job.generation == generation_ &&
         solvedGeneration_ != job.generation;
}

// Returns at once with an id; the outcome follows as a ShareResult with that id. The entry and the
// task are made under one lock, so send cannot look before the entry exists. A job whose candidate
// is already solved is still accepted here, and send reports it stale.
std::int64_t NodeClient::submit(const ErgoStratumJob& job, std::uint64_t nonce) {
  std::lock_guard lock(mutex_);
  if (!running_ || !candidate_ || job.generation != generation_) {
    throw StratumError::notReady();
  }
  const std::int64_t id = ++nextID_;
  pending_.emplace(id, Pending{nonce, job.generation, 0});
  solutionQueue_->after(0, [weak = weak_from_this(), id] {
    if (const auto self = weak.lock()) self->send(id);
  });
  return id;
}

// Posts one solution and settles it or plans another try. It does not look at running_, so
// solutions kept by fail() are retried while the session is down.
void NodeClient::send(std::int64_t id) {
  Pending pending;
  bool solved = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;  // settled, or dropped by a disconnect
    pending = found->second;
    solved = solvedGeneration_ == pending.generation;
    if (solved) {
      pending_.erase(found);
    } else {
      // Tells poll to leave this entry alone while the POST runs without the lock.
      found->second.sending = true;
    }
  }
  if (solved) {
    StratumEvent::ShareResult result{id, false, "the node took a solution of the same candidate"};
    result.stale = true;
    return emit(result);
  }
  std::string failure;
  try {
    const auto response = solutionHTTP_->post("/mining/solution", nodeSolutionBody(pending.nonce));
    // These two statuses are final answers. Any other status, such as 401 or 503, and any failed
    // exchange leads to a retry.
    if (response.status == 200 || response.status == 400) {
      bool mine = false;
      {
        std::lock_guard lock(mutex_);
        // Erasing decides who reports: if disconnect() has emptied the map, the result is 0 and no
        // event follows.
        mine = pending_.erase(id) == 1;
        if (mine && response.status == 200) solvedGeneration_ = pending.generation;
        if (mine && response.status == 200 && running_) {
          // A found block changes the candidate: look at once.
          ++chain_;
          // As chain_ moved first, the poll already waiting ends when it fires, and this one
          // replaces it instead of running beside it.
          schedulePoll(chain_, 0);
        }
      }
      if (!mine) return;
      if (response.status == 200) {
        StratumEvent::ShareResult result{id, true, std::nullopt};
        result.block = true;
        emit(result);
      } else {
        emit(StratumEvent::ShareResult{id, false, "the node refused the solution",
                                       nodeErrorText(response.body)});
      }
      return;
    }
    failure = refusal("/mining/solution", response);
  } catch (const NodeError& error) {
    failure = error.description();
  }
  // Sent again while its candidate is current.
  double delay = 0;
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    found->second.sending = false;
    // poll spared this entry during the POST, so a candidate change in that time has to be noticed
    // and reported here.
    replaced = found->second.generation != generation_;
    if (replaced) pending_.erase(found);
  }
  if (replaced) {
    StratumEvent::ShareResult result{id, false,
                                     "the node's candidate changed before the solution reached it"};
    result.stale = true;
    return emit(result);
  }
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    // sending is false since the previous block, so poll may have dropped and reported the entry
    // between the two locks.
    if (found == pending_.end()) return;
    // Attempts have no upper limit; trying ends with a final answer, a changed or solved
    // candidate, or a disconnect.
    const int attempts = ++found->second.attempts;
    delay = exponentialBackoff(0.25, attempts, options_.solutionRetryMaximumSeconds);
    solutionQueue_->after(delay, [weak = weak_from_this(), id] {
      if (const auto self = weak.lock()) self->send(id);
    });
  }
  emit(StratumEvent::Notice{
      "node_solution_retry",
      "solution " + std::to_string(id) + " not delivered (" + failure + "); sending it again"});
}

}  // namespace vantorick
