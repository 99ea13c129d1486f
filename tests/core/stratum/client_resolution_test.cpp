// Name lookup on every connect, through a resolver the test answers for.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <condition_variable>
#include <mutex>

#include "core/stratum/client_harness.hpp"

namespace vantorick {
namespace {

using namespace std::chrono_literals;

// Answers every lookup with what the test set last, and keeps the names it was asked for.
class ScriptedResolver {
 public:
  void answer(Resolution resolution) {
    std::lock_guard lock(state_->mutex);
    state_->next = std::move(resolution);
  }
  std::vector<std::string> lookups() const {
    std::lock_guard lock(state_->mutex);
    return state_->lookups;
  }
  StratumResolver function() const {
    return [state = state_](const std::string& host, std::uint16_t port,
                            std::function<void(Resolution)> done) {
      Resolution answer;
      {
        std::lock_guard lock(state->mutex);
        state->lookups.push_back(host + ":" + std::to_string(port));
        answer = state->next;
      }
      done(std::move(answer));
    };
  }

 private:
  struct State {
    std::mutex mutex;
    Resolution next;
    std::vector<std::string> lookups;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Resolution loopback(std::initializer_list<std::uint16_t> ports) {
  Resolution resolution;
  for (const auto port : ports) resolution.addresses.push_back({"127.0.0.1", port});
  return resolution;
}

// A port nothing listens on any more.
std::uint16_t closedPort() {
  TestPool pool(smallTable());
  return pool.port();
}

struct ResolvedClient {
  ScriptedResolver resolver;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<ErgoStratumClient> client;

  explicit ResolvedClient(StratumClientOptions options = {}) {
    options.resolver = resolver.function();
    client = ErgoStratumClient::create("stratum+tcp://pool.test:3333", kUser, kPassword,
                                       recordInto(log), options);
  }
};

// The pool moved behind its name while the client was connected: the reconnect after the
// old pool went away reaches the new one.
TEST(ClientResolutionTest, EveryConnectLooksTheNameUpAgain) {
  TestPool first(smallTable());
  TestPool second(smallTable());
  ResolvedClient rig;
  rig.resolver.answer(loopback({first.port()}));
  rig.client->connect();
  ASSERT_TRUE(rig.log->waitFor<StratumEvent::Job>());
  EXPECT_EQ(first.statistics().authorized, 1u);

  rig.resolver.answer(loopback({second.port()}));
  first.closeAll();
  ASSERT_TRUE(rig.log->waitFor<StratumEvent::Disconnected>());
  rig.client->connect();
  ASSERT_TRUE(rig.log->waitFor<StratumEvent::Job>(2));
  EXPECT_EQ(second.statistics().authorized, 1u);
  EXPECT_EQ(first.statistics().connections, 1u);
  EXPECT_EQ(rig.resolver.lookups(), (std::vector<std::string>{"pool.test:3333", "pool.test:3333"}));

  // A disconnect asked for by the miner is followed by a fresh lookup too.
  rig.resolver.answer(loopback({first.port()}));
  rig.client->disconnect();
  rig.client->connect();
  ASSERT_TRUE(rig.log->waitFor<StratumEvent::Job>(3));
  EXPECT_EQ(first.statistics().authorized, 2u);
  EXPECT_EQ(rig.resolver.lookups().size(), 3u);
}

// A dead first address (nothing listening, or a listener that drops connection requests) does
// not hide a live second one.
TEST(ClientResolutionTest, ADeadFirstAddressIsSkipped) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "first drops" : "first refuses");
    TestPool pool(smallTable());
    std::optional<SilentListener> dropping;
    std::uint16_t dead = 0;
    if (silent) {
      dropping.emplace();
      dead = dropping->port();
    } else {
      dead = closedPort();
    }
    StratumClientOptions options;
    options.addressTimeout = 300ms;
    ResolvedClient rig(options);
    rig.resolver.answer(loopback({dead, pool.port()}));
    rig.client->connect();
    ASSERT_TRUE(rig.log->waitFor<StratumEvent::Job>());
    EXPECT_TRUE(rig.log->all<StratumEvent::Disconnected>().empty());
    EXPECT_EQ(pool.statistics().authorized, 1u);
  }
}

// A name that gives no address ends the attempt at once with a DNS cause, never a stall.
TEST(ClientResolutionTest, ANameWithoutAddressIsADNSFailure) {
  struct Case {
    const char* name;
    Resolution answer;
    std::string reason;
  };
  const auto notFound = std::error_code(asio::error::host_not_found);
  const Case cases[] = {
      {"no address", Resolution{}, "host name has no address"},
      {"lookup error", Resolution{notFound, {}}, notFound.message()},
      {"only unusable addresses", Resolution{{}, {{"not-an-address", 1}}},
       "host name has no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedClient rig;
    rig.resolver.answer(c.answer);
    rig.client->connect();
    const auto disconnected = rig.log->waitFor<StratumEvent::Disconnected>();
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->cause, DisconnectCause::dns);
    EXPECT_EQ(disconnected->reason, c.reason);
    EXPECT_TRUE(rig.log->all<StratumEvent::Connected>().empty());
  }
}

// The system resolver: a name the hosts file does not know, with no name server reachable.
TEST(ClientResolutionTest, TheSystemResolverFailsWithADNSCause) {
  if (!inPrivateNamespaces("127.0.0.1 localhost\n")) return;
  const auto log = std::make_shared<EventLog>();
  auto client = ErgoStratumClient::create("stratum+tcp://nowhere.invalid:3333", kUser, kPassword,
                                          recordInto(log));
  client->connect();
  const auto disconnected = log->waitFor<StratumEvent::Disconnected>(1, 60);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->cause, DisconnectCause::dns) << disconnected->reason;
}

// An answer that comes after its connection ended changes nothing.
TEST(ClientResolutionTest, ALateAnswerIsIgnored) {
  TestPool pool(smallTable());
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<std::function<void(Resolution)>> pending;
  StratumClientOptions options;
  options.resolver = [&](const std::string&, std::uint16_t, std::function<void(Resolution)> done) {
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(done));
    }
    asked.notify_all();
  };
  const auto log = std::make_shared<EventLog>();
  auto client = ErgoStratumClient::create("stratum+tcp://pool.test:3333", kUser, kPassword,
                                          recordInto(log), options);
  client->connect();
  client->connect();  // the first attempt ends unanswered
  std::vector<std::function<void(Resolution)>> answers;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(asked.wait_for(lock, std::chrono::duration<double>(kWait),
                               [&] { return pending.size() == 2; }));
    answers = pending;
  }
  answers[0](loopback({pool.port()}));
  answers[1](loopback({pool.port()}));
  answers[1](Resolution{});  // a second answer to the same lookup
  ASSERT_TRUE(log->waitFor<StratumEvent::Job>());
  drainQueue(*client);
  EXPECT_EQ(pool.statistics().connections, 1u);
  EXPECT_TRUE(log->all<StratumEvent::Disconnected>().empty());
}

}  // namespace
}  // namespace vantorick
