// Time limits of the pool client: silent pools, dead addresses, dead peers with data in flight.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/stratum/client_harness.hpp"

namespace vantorick {
namespace {

using namespace std::chrono_literals;

TEST(ClientTimeoutsTest, APoolSilentDuringTheHandshakeIsLeft) {
  for (const auto silence : {Misbehaviour::ignoreSubscribe, Misbehaviour::ignoreAuthorize}) {
    auto options = smallTable();
    options.misbehaviours = {silence};
    StratumClientOptions clientOptions;
    clientOptions.handshakeTimeout = 200ms;
    Harness h(options, "stratum+tcp", "127.0.0.1", clientOptions);
    const auto disconnected = h.log.waitFor<StratumEvent::Disconnected>();
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->reason, "pool did not answer the handshake");
    EXPECT_TRUE(h.log.waitFor<StratumEvent::Connected>(1, 0));
    EXPECT_FALSE(h.log.waitFor<StratumEvent::Authorized>(1, 0));
  }
}

// "pool.test" names 127.0.0.1 and then 127.0.0.2 (the resolver keeps 127.0.0.1 first: it
// shares the most leading bits with the source address). Each case puts a pool, a listener
// that drops connection requests, or nothing at each of them, on the same port.
TEST(ClientTimeoutsTest, EachAddressHasItsOwnConnectTimeout) {
  if (!inPrivateNamespaces("127.0.0.1 pool.test\n127.0.0.2 pool.test\n")) return;
  enum class Peer { pool, silent, closed };
  struct Case {
    const char* name;
    Peer first;
    Peer second;
    const char* failure;  // nullptr: a job arrives from the second address
  };
  const Case cases[] = {
      {"first drops, second serves", Peer::silent, Peer::pool, nullptr},
      {"first refuses, second serves", Peer::closed, Peer::pool, nullptr},
      {"both drop", Peer::silent, Peer::silent, "Connection timed out"},
  };
  for (const auto& c : cases) {
    auto poolOptions = smallTable();
    poolOptions.address = "127.0.0.2";
    std::optional<TestPool> pool;
    std::optional<SilentListener> second;
    std::uint16_t port = 0;
    if (c.second == Peer::pool) {
      pool.emplace(poolOptions);
      port = pool->port();
    } else {
      second.emplace("127.0.0.2");
      port = second->port();
    }
    std::optional<SilentListener> first;
    if (c.first == Peer::silent) first.emplace("127.0.0.1", port);

    StratumClientOptions clientOptions;
    clientOptions.addressTimeout = 300ms;
    const auto log = std::make_shared<EventLog>();
    auto client = ErgoStratumClient::create("stratum+tcp://pool.test:" + std::to_string(port),
                                            kUser, kPassword, recordInto(log), clientOptions);
    client->connect();
    if (c.failure) {
      const auto disconnected = log->waitFor<StratumEvent::Disconnected>();
      ASSERT_TRUE(disconnected) << c.name;
      EXPECT_EQ(disconnected->reason, c.failure) << c.name;
    } else {
      const auto job = log->waitFor<StratumEvent::Job>();
      ASSERT_TRUE(job) << c.name;
      EXPECT_TRUE(log->all<StratumEvent::Disconnected>().empty()) << c.name;
    }
  }
}

// With a share unacknowledged, keepalive probes are not sent; the pool's loss is noticed
// through the limit on unacknowledged data. Loopback is taken down under the connection.
TEST(ClientTimeoutsTest, ADeadPoolIsNoticedWithAShareInFlight) {
  if (!inPrivateNamespaces()) return;
  auto options = smallTable();
  options.misbehaviours = {Misbehaviour::ignoreShares};
  StratumClientOptions clientOptions;
  clientOptions.unacknowledgedTimeout = 1s;
  Harness h(options, "stratum+tcp", "127.0.0.1", clientOptions);
  const auto job = h.log.waitFor<StratumEvent::Job>();
  ASSERT_TRUE(job);

  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags &= ~IFF_UP;
  ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &request), 0);
  close(s);

  std::uint64_t prefix = 0;
  for (auto b : job->job.extraNoncePrefix) prefix = prefix << 8 | b;
  EXPECT_EQ(h.client->submit(job->job, prefix << 32), 10);
  const auto disconnected = h.log.waitFor<StratumEvent::Disconnected>(1, 30);
  ASSERT_TRUE(disconnected) << "no disconnect with a share unacknowledged";
  EXPECT_EQ(disconnected->reason, "Connection timed out");
}

}  // namespace
}  // namespace vantorick
