// Tearing connections down at every stage, releasing the client from anywhere, and
// exceptions from the handler.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "core/stratum/client_harness.hpp"

namespace vantorick {
namespace {

enum class Stage { connecting, handshaking, streaming };
enum class Action { disconnect, connect };

const char* text(Stage s) {
  switch (s) {
    case Stage::connecting:
      return "during connect";
    case Stage::handshaking:
      return "during the handshake";
    case Stage::streaming:
      return "while the pool streams";
  }
  return "";
}

using TeardownTest = TlsTest;

// {TCP, TLS} x {connecting, handshaking (TLS: the TLS handshake; TCP: the pool's silence after
// subscribe), streaming} x {disconnect(), connect()}. Each pending operation at that moment
// must end without touching a connection that has gone; no event of the old connection may
// arrive. With --gtest_repeat this is the soak of the teardown paths.
TEST_F(TeardownTest, EveryStageSurvivesDisconnectAndReconnect) {
  for (const bool tls : {false, true}) {
    for (const auto stage : {Stage::connecting, Stage::handshaking, Stage::streaming}) {
      for (const auto action : {Action::disconnect, Action::connect}) {
        const std::string name = std::string(tls ? "TLS " : "TCP ") + text(stage) +
                                 (action == Action::connect ? ", connect()" : ", disconnect()");
        auto options = tls ? tlsOptions("server") : smallTable();
        if (stage == Stage::handshaking) {
          options.misbehaviours = {tls ? Misbehaviour::stallTLS : Misbehaviour::ignoreSubscribe};
        }
        if (stage == Stage::streaming) options.misbehaviours = {Misbehaviour::stream};
        TestPool pool(options);
        std::optional<SilentListener> silent;
        if (stage == Stage::connecting) silent.emplace();
        const auto port = silent ? silent->port() : pool.port();
        const auto log = std::make_shared<EventLog>();
        auto client = ErgoStratumClient::create(std::string(tls ? "stratum+tls" : "stratum+tcp") +
                                                    "://127.0.0.1:" + std::to_string(port),
                                                kUser, kPassword, recordInto(log));
        client->connect();

        // The n-th connection is at the stage. The guard is long: the table also runs under
        // valgrind.
        constexpr double kGuard = 60;
        const auto reached = [&](std::size_t n) {
          switch (stage) {
            case Stage::connecting:
              return pollUntil([&] { return pendingConnects(port) >= 1; }, kGuard);
            case Stage::handshaking:
              return pool.waitFor(
                  [&](const auto& s) {
                    return tls ? s.stalledHandshakes >= n : s.received.size() >= n;
                  },
                  kGuard);
            case Stage::streaming:
              // Two bursts read since the n-th connection became ready.
              return log->waitUntil(
                  [n](const auto& events) {
                    std::size_t connected = 0, bursts = 0;
                    for (const auto& e : events) {
                      if (std::holds_alternative<StratumEvent::Connected>(e)) ++connected;
                      if (connected == n && std::holds_alternative<StratumEvent::Difficulty>(e)) {
                        ++bursts;
                      }
                    }
                    return bursts >= 2;
                  },
                  kGuard);
          }
          return false;
        };
        ASSERT_TRUE(reached(1)) << name;
        if (action == Action::disconnect) {
          client->disconnect();
        } else {
          client->connect();
        }
        drainQueue(*client);
        if (action == Action::connect && stage != Stage::connecting) {
          ASSERT_TRUE(reached(2)) << name;
        }
        EXPECT_TRUE(log->all<StratumEvent::Disconnected>().empty()) << name;
        // Releasing the client now also tears down whatever runs at this moment.
        client.reset();
      }
    }
  }
}

// The handler holds the only reference and drops it on one kind of event: the client goes
// away on its own queue, in the middle of its own work.
TEST(ClientLifetimeTest, TheLastReferenceMayGoFromTheHandler) {
  struct Case {
    const char* name;
    std::function<bool(const StratumEventValue&)> releaseOn;
    std::set<Misbehaviour> misbehaviours;
  };
  const Case cases[] = {
      {"connected",
       [](const auto& e) { return std::holds_alternative<StratumEvent::Connected>(e); },
       {}},
      // The job arrives in one read with more lines behind it, still to be framed.
      {"job",
       [](const auto& e) { return std::holds_alternative<StratumEvent::Job>(e); },
       {Misbehaviour::mergedWrites}},
      {"disconnected",
       [](const auto& e) { return std::holds_alternative<StratumEvent::Disconnected>(e); },
       {Misbehaviour::abruptClose}},
  };
  for (const auto& c : cases) {
    auto options = smallTable();
    options.misbehaviours = c.misbehaviours;
    TestPool pool(options);
    // The handler owns the client through `holder`; its own destruction (with the client's)
    // releases `gone`.
    auto holder = std::make_shared<std::shared_ptr<ErgoStratumClient>>();
    auto gone = std::make_shared<std::promise<void>>();
    auto goneFuture = gone->get_future();
    std::shared_ptr<void> token(nullptr, [gone](void*) { gone->set_value(); });
    auto log = std::make_shared<EventLog>();
    *holder = ErgoStratumClient::create(
        "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()), kUser, kPassword,
        [holder, token, log, release = c.releaseOn](const StratumEventValue& e) {
          log->add(e);
          if (release(e)) holder->reset();
        });
    token.reset();
    (*holder)->connect();
    holder.reset();
    ASSERT_EQ(goneFuture.wait_for(std::chrono::duration<double>(kWait)), std::future_status::ready)
        << c.name;
  }
}

// An exception from the handler ends the connection with its text; the client lives on and
// connects again.
TEST(ClientLifetimeTest, AnExceptionFromTheHandlerFailsOnlyTheConnection) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string reason;
  };
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("handler failed"); }, "handler failed"},
      {"long", [] { throw std::runtime_error(std::string(5000, 'e')); },
       std::string(200, 'e') + "..."},
      {"other", [] { throw 7; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    TestPool pool(smallTable());
    auto log = std::make_shared<EventLog>();
    auto raised = std::make_shared<std::atomic<bool>>(false);
    auto client = ErgoStratumClient::create(
        "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()), kUser, kPassword,
        [log, raised, raise = c.raise](const StratumEventValue& e) {
          log->add(e);
          if (std::holds_alternative<StratumEvent::Job>(e) && !raised->exchange(true)) raise();
        });
    client->connect();
    const auto disconnected = log->waitFor<StratumEvent::Disconnected>();
    ASSERT_TRUE(disconnected) << c.name;
    EXPECT_EQ(disconnected->reason, c.reason) << c.name;
    // Still serving: submit is answered from another thread, and a new connection works.
    drainQueue(*client, 1);
    client->connect();
    const auto job = log->waitFor<StratumEvent::Job>(2);
    ASSERT_TRUE(job) << c.name;
    std::uint64_t prefix = 0;
    for (auto b : job->job.extraNoncePrefix) prefix = prefix << 8 | b;
    EXPECT_GE(client->submit(job->job, prefix << 32), 10) << c.name;
  }
}

}  // namespace
}  // namespace vantorick
