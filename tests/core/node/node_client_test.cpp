// The node client against a real node stand-in on loopback, and the HTTP layer under it.
#include "core/node/node_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/node/node_http.hpp"
#include "core/stratum/stratum_client.hpp"
#include "test_node.hpp"

namespace vantorick {
namespace {

using testnode::Misbehaviour;
using testnode::NodeOptions;
using testnode::TestNode;

// Only a guard against a hang: every wait ends on what it waits for.
constexpr double kGuardSeconds = 60;

// Every event the client hands over, in order. The events live as long as any handler: a
// client's queue may still deliver one after the test's own reference is gone.
class Recorder {
 public:
  NodeClient::Handler handler() {
    return [state = state_](const StratumEventValue& event) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(event);
      state->changed.notify_all();
    };
  }
  template <typename T>
  std::vector<T> all() {
    std::lock_guard lock(state_->mutex);
    std::vector<T> found;
    for (const auto& event : state_->events) {
      if (const auto* value = std::get_if<T>(&event)) found.push_back(*value);
    }
    return found;
  }
  // Waits for the `count`-th event of type T (from 1) and returns it.
  template <typename T>
  T waitFor(std::size_t count = 1) {
    return waitUntil<T>([count, n = std::size_t{0}](const T&) mutable { return ++n == count; });
  }
  std::optional<StratumEvent::ShareResult> resultFor(std::int64_t id) {
    for (const auto& result : all<StratumEvent::ShareResult>()) {
      if (result.id == id) return result;
    }
    return std::nullopt;
  }
  StratumEvent::ShareResult waitForResult(std::int64_t id) {
    return waitUntil<StratumEvent::ShareResult>(
        [id](const StratumEvent::ShareResult& result) { return result.id == id; });
  }

 private:
  // The first event of type T that `matches` (called on each in order, afresh at each wake).
  template <typename T, typename Match>
  T waitUntil(Match match) {
    std::unique_lock lock(state_->mutex);
    std::optional<T> found;
    const bool seen =
        state_->changed.wait_for(lock, std::chrono::duration<double>(kGuardSeconds), [&] {
          Match fresh = match;
          for (const auto& event : state_->events) {
            const auto* value = std::get_if<T>(&event);
            if (value && fresh(*value)) {
              found = *value;
              return true;
            }
          }
          return false;
        });
    if (!seen) throw std::runtime_error("the awaited event never came");
    return *found;
  }
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StratumEventValue> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

NodeOptions nodeOptions() {
  NodeOptions options;
  options.tableSize = 65536;
  options.target = UInt256::max();  // every nonce is a solution
  return options;
}

NodeClientOptions fastClient() {
  NodeClientOptions options;
  options.pollSeconds = 0.05;
  options.solutionRetryMaximumSeconds = 0.1;
  options.http.totalTimeout = std::chrono::seconds(5);
  return options;
}

TEST(NodeClientTest, ACandidateBecomesAJobAndASolutionABlock) {
  TestNode node(nodeOptions());
  Recorder recorder;
  const auto client = NodeClient::create(node.url(), recorder.handler(), fastClient());
  EXPECT_EQ(client->host(), "127.0.0.1:" + std::to_string(node.port()));
  client->connect();
  recorder.waitFor<StratumEvent::Connected>();
  recorder.waitFor<StratumEvent::Authorized>();
  const auto job = recorder.waitFor<StratumEvent::Job>().job;
  const auto candidate = node.candidate();
  EXPECT_EQ(job.message, candidate.message);
  EXPECT_EQ(job.height, candidate.height);
  EXPECT_EQ(job.target, UInt256::max());
  EXPECT_TRUE(job.extraNoncePrefix.empty());
  EXPECT_EQ(job.extraNonce2Size, 8);
  EXPECT_TRUE(job.cleanJobs);

  const auto id = client->submit(job, 0x0102030405060708ULL);
  const auto result = recorder.waitForResult(id);
  EXPECT_TRUE(result.accepted);
  EXPECT_TRUE(result.block);
  EXPECT_EQ(node.statistics().accepted, 1u);
  // The candidate gave its block: nothing more found for it can be taken.
  EXPECT_FALSE(client->takesSharesFor(job));
  // The node moved to the next height: the client looks at once and hands out the new work.
  const auto next = recorder.waitFor<StratumEvent::Job>(2).job;
  EXPECT_EQ(next.height, job.height + 1);
  EXPECT_TRUE(next.cleanJobs);
  // The old candidate takes nothing more.
  EXPECT_THROW(client->submit(job, 1), StratumError);
  client->disconnect();
  EXPECT_THROW(client->submit(next, 1), StratumError);
}

// The node takes solutions of its current candidate only: a new message voids the old one as
// a new height does, so both are clean jobs.
TEST(NodeClientTest, EveryCandidateChangeIsACleanJob) {
  TestNode node(nodeOptions());
  Recorder recorder;
  const auto client = NodeClient::create(node.url(), recorder.handler(), fastClient());
  client->connect();
  const auto first = recorder.waitFor<StratumEvent::Job>(1).job;
  EXPECT_TRUE(client->takesSharesFor(first));
  node.newCandidate(/*nextHeight=*/false);
  const auto second = recorder.waitFor<StratumEvent::Job>(2).job;
  EXPECT_NE(second.message, first.message);
  EXPECT_EQ(second.height, first.height);
  EXPECT_TRUE(second.cleanJobs);
  EXPECT_NE(second.generation, first.generation);
  EXPECT_FALSE(client->takesSharesFor(first));
  EXPECT_TRUE(client->takesSharesFor(second));
  node.newCandidate(/*nextHeight=*/true);
  const auto third = recorder.waitFor<StratumEvent::Job>(3).job;
  EXPECT_EQ(third.height, first.height + 1);
  EXPECT_TRUE(third.cleanJobs);
  // A solution of replaced work is never sent.
  const auto requests = node.statistics().solutionRequests;
  EXPECT_THROW(client->submit(second, 5), StratumError);
  EXPECT_EQ(node.statistics().solutionRequests, requests);
  client->disconnect();
}

// A node whose candidate changes every second: each change is work of its own, and the last
// one is what a solution goes to.
TEST(NodeClientTest, ACandidateChangingEverySecondIsFollowed) {
  auto options = nodeOptions();
  options.misbehaviours = {Misbehaviour::changingCandidate};
  TestNode node(options);
  Recorder recorder;
  const auto client = NodeClient::create(node.url(), recorder.handler(), fastClient());
  client->connect();
  recorder.waitFor<StratumEvent::Job>(3);
  const auto jobs = recorder.all<StratumEvent::Job>();
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    EXPECT_NE(jobs[i].job.message, jobs[i - 1].job.message);
    EXPECT_GT(jobs[i].job.generation, jobs[i - 1].job.generation);
  }
  EXPECT_GE(node.statistics().candidates, 3u);
  client->disconnect();
}

TEST(NodeClientTest, AFailedSolutionIsSentAgainUntilItsCandidateIsReplaced) {
  TestNode node(nodeOptions());
  Recorder recorder;
  const auto client = NodeClient::create(node.url(), recorder.handler(), fastClient());
  client->connect();
  const auto job = recorder.waitFor<StratumEvent::Job>().job;

  // The node fails (twice at least), then takes it.
  node.setMisbehaviours({Misbehaviour::failSolutions});
  const auto kept = client->submit(job, 42);
  const auto notice = recorder.waitFor<StratumEvent::Notice>(2);
  EXPECT_EQ(notice.kind, "node_solution_retry");
  EXPECT_NE(notice.text.find("HTTP 500"), std::string::npos) << notice.text;
  EXPECT_FALSE(recorder.resultFor(kept));
  node.setMisbehaviours({});
  EXPECT_TRUE(recorder.waitForResult(kept).accepted);
  EXPECT_EQ(node.statistics().accepted, 1u);

  // Failing again: once the candidate is replaced, the solution is stale and sent no more.
  const auto next = recorder.waitFor<StratumEvent::Job>(2).job;
  node.setMisbehaviours({Misbehaviour::failSolutions});
  const auto dropped = client->submit(next, 43);
  recorder.waitFor<StratumEvent::Notice>(3);
  node.newCandidate(/*nextHeight=*/false);
  const auto stale = recorder.waitForResult(dropped);
  EXPECT_FALSE(stale.accepted);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(node.statistics().accepted, 1u);
  client->disconnect();
}

// Every way a node's answer can be wrong ends the session with a clear, bounded reason; the
// next connect (the coordinator's, after its back-off) finds work again once the node is well.
// Each case's outcome holds however fast the machine is: the answers that must be refused get
// a time-out far beyond what reading them takes, and only the slow node a short one (it waits
// four times as long as that time-out before it answers).
TEST(NodeClientTest, EachMalformedAnswerEndsTheSessionWithItsReason) {
  using std::chrono::milliseconds;
  struct Case {
    Misbehaviour misbehaviour;
    const char* reason;
    DisconnectCause cause;
    milliseconds totalTimeout = milliseconds(60000);
  };
  const Case cases[] = {
      {Misbehaviour::serverError, "with HTTP 500: Internal Server Error: Internal failure <b>",
       DisconnectCause::protocol},
      {Misbehaviour::garbage, "candidate is not JSON: <html>", DisconnectCause::protocol},
      {Misbehaviour::truncated, "candidate is not JSON", DisconnectCause::protocol},
      {Misbehaviour::missingField, "has no \"b\"", DisconnectCause::protocol},
      {Misbehaviour::hugeTarget, "\"b\" is not a whole number below 2^256",
       DisconnectCause::protocol},
      {Misbehaviour::zeroTarget, "\"b\" is 0", DisconnectCause::protocol},
      {Misbehaviour::hugeBody, "is longer than 1048576 bytes", DisconnectCause::protocol},
      {Misbehaviour::slow, "/mining/candidate: ", DisconnectCause::timeout, milliseconds(500)},
  };
  auto options = nodeOptions();
  options.slowSeconds = 2;
  TestNode node(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Recorder recorder;
    auto clientOptions = fastClient();
    clientOptions.http.totalTimeout = c.totalTimeout;
    const auto client = NodeClient::create(node.url(), recorder.handler(), clientOptions);
    client->connect();
    recorder.waitFor<StratumEvent::Job>();
    // /info stays well: only the candidate misbehaves (a slow node is slow everywhere).
    node.setMisbehaviours({c.misbehaviour});
    const auto ended = recorder.waitFor<StratumEvent::Disconnected>();
    EXPECT_NE(ended.reason.find(c.reason), std::string::npos) << ended.reason;
    EXPECT_LT(ended.reason.size(), 500u) << ended.reason;
    EXPECT_EQ(ended.reason.find('\x01'), std::string::npos);
    EXPECT_EQ(ended.cause, c.cause) << ended.reason;
    EXPECT_EQ(ended.next, StratumEvent::Disconnected::Next::retry);
    client->disconnect();
    node.setMisbehaviours({});
  }
}

TEST(NodeClientTest, TheNodesNetworkAndKeyAreChecked) {
  struct Case {
    const char* name;
    std::string network;
    std::optional<Bytes> expectedKey;
    const char* reason;
  };
  Bytes otherKey(33, 0x11);
  otherKey[0] = 0x02;
  const Case cases[] = {
      {"another network", "testnet", std::nullopt,
       "the node is on testnet, not on mainnet (--network)"},
      {"another key", "mainnet", otherKey, "the node mines for the key of 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = nodeOptions();
    options.network = c.network;
    TestNode node(options);
    Recorder recorder;
    auto clientOptions = fastClient();
    clientOptions.expectedPublicKey = c.expectedKey;
    const auto client = NodeClient::create(node.url(), recorder.handler(), clientOptions);
    client->connect();
    const auto ended = recorder.waitFor<StratumEvent::Disconnected>();
    EXPECT_NE(ended.reason.find(c.reason), std::string::npos) << ended.reason;
    EXPECT_TRUE(recorder.all<StratumEvent::Job>().empty());
  }
}

TEST(NodeClientTest, WarningsFollowTheNodesState) {
  auto options = nodeOptions();
  options.synced = false;
  TestNode node(options);
  Recorder recorder;
  // Shared with the callback, which may outlive the test's reference to the client.
  struct Seen {
    std::mutex mutex;
    std::vector<std::optional<std::string>> warnings;
  };
  const auto seen = std::make_shared<Seen>();
  auto clientOptions = fastClient();
  clientOptions.warning = [seen](const std::optional<std::string>& warning) {
    std::lock_guard lock(seen->mutex);
    seen->warnings.push_back(warning);
  };
  const auto client = NodeClient::create(node.url(), recorder.handler(), clientOptions);
  client->connect();
  recorder.waitFor<StratumEvent::Job>();
  // Not mining: the candidate answers an error. The warning comes before the end of the session.
  node.setMisbehaviours({Misbehaviour::serverError});
  recorder.waitFor<StratumEvent::Disconnected>();
  client->disconnect();
  std::vector<std::optional<std::string>> warnings;
  {
    std::lock_guard lock(seen->mutex);
    warnings = seen->warnings;
  }
  ASSERT_EQ(warnings.size(), 2u);  // said once each, not at every poll
  EXPECT_EQ(warnings[0], "node not synced (blocks 614299 of 614399)");
  ASSERT_TRUE(warnings[1].has_value());
  EXPECT_NE(warnings[1]->find("node not mining"), std::string::npos) << *warnings[1];
}

TEST(NodeHTTPTest, TheAPIKeyIsSentAndNeverQuoted) {
  auto options = nodeOptions();
  options.apiKey = "k3y-s3cret";
  TestNode node(options);
  const auto url = PoolURL::parse(node.url());
  NodeHTTP anonymous(url, {});
  const auto refused = anonymous.get("/info");
  EXPECT_EQ(refused.status, 403);
  NodeHTTPOptions keyed;
  keyed.apiKey = "k3y-s3cret";
  NodeHTTP http(url, keyed);
  EXPECT_EQ(http.get("/info").status, 200);
  EXPECT_EQ(http.get("/mining/candidate").status, 200);
  EXPECT_EQ(node.statistics().refusedKeys, 1u);

  // The client says where to look, and never the key itself.
  Recorder recorder;
  auto clientOptions = fastClient();
  clientOptions.http.apiKey = "wrong-k3y";
  const auto client = NodeClient::create(node.url(), recorder.handler(), clientOptions);
  client->connect();
  const auto ended = recorder.waitFor<StratumEvent::Disconnected>();
  EXPECT_NE(ended.reason.find("HTTP 403"), std::string::npos) << ended.reason;
  EXPECT_NE(ended.reason.find("VANTORICK_NODE_API_KEY"), std::string::npos) << ended.reason;
  EXPECT_EQ(ended.reason.find("k3y"), std::string::npos) << ended.reason;
}

TEST(NodeHTTPTest, FailedTransfersNameTheirCause) {
  std::uint16_t closedPort = 0;
  {
    TestNode node(nodeOptions());
    closedPort = node.port();
  }
  NodeHTTP refused(PoolURL::parse("http://127.0.0.1:" + std::to_string(closedPort)), {});
  try {
    refused.get("/info");
    ADD_FAILURE() << "answered";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.cause(), DisconnectCause::refused) << error.description();
  }
  EXPECT_THROW(NodeClient::create("stratum+tcp://127.0.0.1:1", {}), StratumError);
  EXPECT_THROW(ErgoStratumClient::create("http://127.0.0.1:1", "u", "p", {}), StratumError);
}

}  // namespace
}  // namespace vantorick
