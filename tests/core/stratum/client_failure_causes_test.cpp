// Why a connection failed, as the operator is told; trust in a pool's own certificate authority.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <fstream>
#include <iterator>

#include "core/stratum/client_harness.hpp"

namespace vantorick {
namespace {

using namespace std::chrono_literals;

using FailureCauseTest = TlsTest;

// A file that cannot be opened gives an empty string and no error, so a caller that depends on the
// content has to check it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The peers one case talks to.
struct Peers {
  std::optional<TestPool> pool;
  std::optional<SilentListener> silent;
};

// One way to lose a connection: start gives the URL, the client connects with options, provoke
// breaks the session if it is set, and the disconnect must carry cause and contain reason.
struct CauseCase {
  const char* name;
  std::function<std::string(Peers&)> start;  // starts the peers, gives the pool's URL
  std::function<void(Peers&)> provoke;       // once a job has arrived, when given
  StratumClientOptions options;
  DisconnectCause cause;
  std::string reason;  // a part of it
};

// Nothing runs until the returned function is called, so building the case table starts no pool.
// The options come from a function for the same reason.
std::function<std::string(Peers&)> poolAt(const std::string& scheme, const std::string& host,
                                          std::function<PoolOptions()> options) {
  // The capture copies the strings: the reference parameters are bound to temporaries that are
  // gone by the time the case runs.
  return [=](Peers& peers) {
    peers.pool.emplace(options());
    return scheme + "://" + host + ":" + std::to_string(peers.pool->port());
  };
}

// Replaces any misbehaviours already in the options. The stalled TLS case passes its own options,
// because that pool needs a certificate too.
PoolOptions misbehaving(Misbehaviour misbehaviour, PoolOptions options = smallTable()) {
  options.misbehaviours = {misbehaviour};
  return options;
}

// Each time-out case shortens one limit and leaves the other two at 30 s, beyond the 10 s the log
// waits, so only the limit under test can produce the expected event.
StratumClientOptions withTimeouts(std::chrono::milliseconds connect,
                                  std::chrono::milliseconds handshake,
                                  std::chrono::milliseconds address) {
  StratumClientOptions options;
  options.connectTimeout = connect;
  options.handshakeTimeout = handshake;
  options.addressTimeout = address;
  return options;
}

TEST_F(FailureCauseTest, EveryFailureNamesItsCause) {
  StratumClientOptions unresolvable;
  // Answers at once with an error, so the DNS case does not depend on a name server.
  unresolvable.resolver = [](const std::string&, std::uint16_t,
                             std::function<void(Resolution)> done) {
    done({std::error_code(asio::error::host_not_found), {}});
  };
  const auto elsewhere = [] {
    auto options = tlsOptions("server");
    options.address = "127.0.0.2";
    return options;
  };
  const CauseCase cases[] = {
      {"refused",
       [](Peers&) {
         // The temporary pool is gone at the end of this statement, which leaves a port number
         // that was just in use and has no listener.
         const std::uint16_t port = TestPool(smallTable()).port();
         return "stratum+tcp://127.0.0.1:" + std::to_string(port);
       },
       {},
       {},
       DisconnectCause::refused,
       "Connection refused"},
      {"no address for the name",
       [](Peers&) { return std::string("stratum+tcp://pool.test:1"); },
       {},
       unresolvable,
       DisconnectCause::dns,
       "Host not found"},
      {"untrusted certificate",
       poolAt("stratum+tls", "localhost", [] { return tlsOptions("rogue"); }),
       {},
       {},
       DisconnectCause::tlsVerification,
       "certificate verify failed"},
      {"certificate of another name",
       poolAt("stratum+tls", "127.0.0.2", elsewhere),
       {},
       {},
       DisconnectCause::tlsVerification,
       "certificate verify failed"},
      {"TLS handshake never answered",
       poolAt("stratum+tls", "localhost",
              [] { return misbehaving(Misbehaviour::stallTLS, tlsOptions("server")); }),
       {},
       withTimeouts(300ms, 30s, 30s),
       DisconnectCause::timeout,
       "connection timed out"},
      {"subscribe never answered",
       poolAt("stratum+tcp", "127.0.0.1",
              [] { return misbehaving(Misbehaviour::ignoreSubscribe); }),
       {},
       withTimeouts(30s, 200ms, 30s),
       DisconnectCause::timeout,
       "pool did not answer the handshake"},
      {"connection requests dropped",
       [](Peers& peers) {
         // The listener's queue is already full, so the request gets no answer and the 200 ms
         // address limit ends the attempt. The capital letter in the expected reason counts: the
         // search is case-sensitive, and the limit on the whole connection says "connection timed
         // out".
         peers.silent.emplace();
         return "stratum+tcp://127.0.0.1:" + std::to_string(peers.silent->port());
       },
       {},
       withTimeouts(30s, 30s, 200ms),
       DisconnectCause::timeout,
       "Connection timed out"},
      {"pool closes",
       poolAt("stratum+tcp", "127.0.0.1", [] { return smallTable(); }),
       [](Peers& peers) { peers.pool->closeAll(); },
       {},
       DisconnectCause::closed,
       "remote closed connection"},
      {"pool closes TLS",
       poolAt("stratum+tls", "localhost", [] { return tlsOptions("server"); }),
       [](Peers& peers) { peers.pool->closeAll(); },
       {},
       DisconnectCause::closed,
       "remote closed connection"},
      {"pool asks to reconnect",
       poolAt("stratum+tcp", "127.0.0.1", [] { return misbehaving(Misbehaviour::sendReconnect); }),
       {},
       {},
       DisconnectCause::closed,
       "pool asked to reconnect"},
      {"oversized line",
       poolAt("stratum+tcp", "127.0.0.1", [] { return misbehaving(Misbehaviour::oversizedLine); }),
       {},
       {},
       DisconnectCause::protocol,
       "Stratum message exceeds"},
      {"authorization refused",
       poolAt("stratum+tcp", "127.0.0.1",
              [] { return misbehaving(Misbehaviour::refuseAuthorization); }),
       {},
       {},
       DisconnectCause::protocol,
       "pool authorization rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so the client reference is released first and the peer is still
    // there at that moment.
    Peers peers;
    const std::string url = c.start(peers);
    const auto log = std::make_shared<EventLog>();
    auto client = ErgoStratumClient::create(url, kUser, kPassword, recordInto(log), c.options);
    client->connect();
    // A job shows that the session is up, so the close hits a working connection and not a
    // handshake in progress.
    if (c.provoke) {
      ASSERT_TRUE(log->waitFor<StratumEvent::Job>());
      c.provoke(peers);
    }
    const auto disconnected = log->waitFor<StratumEvent::Disconnected>();
    ASSERT_TRUE(disconnected);
    // Comparing the words instead of the enum values makes a mismatch readable in the test output.
    EXPECT_EQ(text(disconnected->cause), text(c.cause)) << disconnected->reason;
    EXPECT_NE(disconnected->reason.find(c.reason), std::string::npos) << disconnected->reason;
  }
}

TEST(DisconnectCauseTest, EachCauseHasItsWords) {
  const std::pair<DisconnectCause, const char*> words[] = {
      {DisconnectCause::refused, "refused"},
      {DisconnectCause::dns, "DNS"},
      {DisconnectCause::tlsVerification, "TLS verification"},
      {DisconnectCause::timeout, "time-out"},
      {DisconnectCause::closed, "closed by pool"},
      {DisconnectCause::protocol, "protocol error"},
      {DisconnectCause::other, "error"},
  };
  for (const auto& [cause, word] : words) EXPECT_EQ(text(cause), word);
  // A disconnect built from a reason alone has the cause other, so it reads as a plain error.
  EXPECT_EQ(StratumEvent::Disconnected{"x"}.cause, DisconnectCause::other);
}

using PoolAuthorityTest = TlsTest;

// A pool whose certificate comes from its own CA: refused until that CA is given, then served;
// the given CA adds to the system's trust and never relaxes the host name check.
TEST_F(PoolAuthorityTest, AnExtraAuthorityIsTrustedBesideTheSystemOnes) {
  // SSL_CERT_FILE names ca.pem, so this second CA is unknown to the client until it is passed in
  // the options.
  const std::string authority = readFile(directory_ / "private-ca.pem");
  ASSERT_FALSE(authority.empty());
  struct Case {
    const char* name;
    const char* certificate;  // the pool's
    const char* host;
    bool withAuthority;
    bool served;
  };
  // The first two rows differ only in whether the CA is given, so trust alone changes the outcome.
  // The last row has the right CA and still fails, because the pool is reached under a name its
  // certificate does not cover.
  const Case cases[] = {
      {"own CA, not given", "private-server", "localhost", false, false},
      {"own CA, given", "private-server", "localhost", true, true},
      {"own CA, given, by address", "private-server", "127.0.0.1", true, true},
      {"system CA still trusted", "server", "localhost", true, true},
      {"self-signed still refused", "rogue", "localhost", true, false},
      {"own CA, another name", "private-server", "127.0.0.2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto poolOptions = tlsOptions(c.certificate);
    poolOptions.address = c.host == std::string("127.0.0.2") ? "127.0.0.2" : "127.0.0.1";
    StratumClientOptions options;
    if (c.withAuthority) options.extraCertificateAuthorityPEM = authority;
    Harness h(poolOptions, "stratum+tls", c.host, options);
    if (c.served) {
      const auto job = h.log.waitFor<StratumEvent::Job>();
      ASSERT_TRUE(job);
      // Being served means more than a finished handshake: a share goes out and its answer comes
      // back over the same session. The target is the maximum, so the search for a nonce ends
      // almost at once.
      EXPECT_EQ(h.client->submit(job->job, findNonce(job->job, h.pool->currentJob(), true)), 10);
      const auto result = h.log.waitFor<StratumEvent::ShareResult>();
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->accepted);
    } else {
      const auto disconnected = h.log.waitFor<StratumEvent::Disconnected>();
      ASSERT_TRUE(disconnected);
      EXPECT_EQ(disconnected->cause, DisconnectCause::tlsVerification) << disconnected->reason;
      // The refusal comes before the client sends anything to the pool, its user name and password
      // included.
      EXPECT_EQ(h.pool->statistics().received.size(), 0u);
    }
  }
}

TEST_F(PoolAuthorityTest, OnlyTextOfCertificatesIsAccepted) {
  const std::string authority = readFile(directory_ / "private-ca.pem");
  const std::string key = readFile(directory_ / "private-ca.key");
  std::string corrupted = authority;
  // The middle lies in the base64 body, where an asterisk is not allowed. The block is still found
  // but cannot be decoded; damage to its first line would instead make it look like no certificate
  // at all.
  corrupted[corrupted.size() / 2] = '*';
  struct Case {
    const char* name;
    std::string pem;
    // Certificates read before the first error, so a good one followed by a corrupted one gives 1
    // together with an error. A count above 0 is therefore no sign of success.
    std::size_t count;
    std::string error;
  };
  const Case cases[] = {
      {"one", authority, 1, ""},
      {"two, with text around",
       "issued by us\n" + authority + "\n" + readFile(directory_ / "ca.pem"), 2, ""},
      {"a key beside it", key + authority, 1, ""},
      {"empty", "", 0, "holds no PEM certificate"},
      {"a key only", key, 0, "holds no PEM certificate"},
      {"not PEM", "hello\n", 0, "holds no PEM certificate"},
      {"corrupted", corrupted, 0, "has a certificate that cannot be read"},
      {"a good one then a corrupted one", authority + corrupted, 1,
       "has a certificate that cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = pemCertificateCount(c.pem);
    EXPECT_EQ(read.count, c.count);
    EXPECT_EQ(read.error, c.error);
    StratumClientOptions options;
    options.extraCertificateAuthorityPEM = c.pem;
    // Only create is called and never connect, so nothing has to listen on port 1: the text is
    // checked when the client is made.
    const auto create = [&] {
      ErgoStratumClient::create("stratum+tls://localhost:1", kUser, kPassword, {}, options);
    };
    // The empty text takes neither branch: it is an error for pemCertificateCount, but nothing is
    // asked of create.
    if (c.error.empty()) {
      EXPECT_NO_THROW(create());
    } else if (!c.pem.empty()) {
      EXPECT_THROW(create(), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace vantorick
