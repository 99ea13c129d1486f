/*
 * Drives a real stratum client over loopback sockets against a test pool and compares what the
 * client reports and sends with exact expected values. The client's callbacks fill an event log
 * that the tests wait on, while the pool keeps the lines it received, so both ends of the
 * conversation can be checked. A typical test waits for a job, builds nonces under that job's
 * extranonce prefix, submits them and waits for the outcome. The count given to waitFor is a
 * running total since the log began, so a second job is awaited with 2. The last test runs the
 * pool as a separate process instead.
 */
#include "core/stratum/stratum_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/stratum/client_harness.hpp"

namespace vantorick {
namespace {

using StratumTlsTest = TlsTest;

TEST(StratumClientTest, FullSessionOverTcp) {
  UInt256 half;
  // The target has to admit some nonces and refuse others, because findNonce is asked for one of
  // each further down.
  half.setLimbs({0x80000000, 0, 0, 0, 0, 0, 0, 0});
  Harness h(smallTable(half));
  ASSERT_TRUE(h.log.waitFor<StratumEvent::Connected>());
  ASSERT_TRUE(h.log.waitFor<StratumEvent::Authorized>());
  const auto difficulty = h.log.waitFor<StratumEvent::Difficulty>();
  ASSERT_TRUE(difficulty);
  EXPECT_EQ(difficulty->value, 1.0);
  const auto job = h.log.waitFor<StratumEvent::Job>();
  ASSERT_TRUE(job);
  // Prefix and extranonce2 together fill the eight nonce bytes: here 4 from the pool and 4 left
  // for the miner.
  EXPECT_EQ(job->job.extraNoncePrefix.size(), 4u);
  EXPECT_EQ(job->job.extraNonce2Size, 4);
  EXPECT_EQ(h.client->redactedHost(), "127.0.0.1:" + std::to_string(h.pool->port()));

  // The handshake on the wire: subscribe with the agent, authorize with user and password.
  const auto received = h.pool->statistics().received;
  // The size is asserted before indexing, so a short handshake fails the test instead of reading
  // past the end of the vector.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], R"({"id":1,"method":"mining.subscribe","params":["vantorick/0.1.0"]})");
  EXPECT_EQ(received[1], std::string(R"({"id":2,"method":"mining.authorize","params":[")") + kUser +
                             "\",\"" + kPassword + "\"]}");

  const auto poolJob = h.pool->currentJob();
  const std::uint64_t good = findNonce(job->job, poolJob, true);
  const std::uint64_t bad = findNonce(job->job, poolJob, false);
  // Share ids start at 10, clear of ids 1 and 2 used by the handshake. The same good nonce goes
  // out twice on purpose: the client passes the repeat on, and the pool is the one to reject it
  // with code 22. The bad nonce draws code 23.
  EXPECT_EQ(h.client->submit(job->job, good), 10);
  EXPECT_EQ(h.client->submit(job->job, good), 11);
  EXPECT_EQ(h.client->submit(job->job, bad), 12);
  // Waiting for the third result means all three replies are in the log before the whole list is
  // read by index.
  const auto third = h.log.waitFor<StratumEvent::ShareResult>(3);
  ASSERT_TRUE(third);
  const auto results = h.log.all<StratumEvent::ShareResult>();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, 10);
  EXPECT_TRUE(results[0].accepted);
  EXPECT_EQ(results[0].message, std::nullopt);
  EXPECT_EQ(results[1].id, 11);
  EXPECT_FALSE(results[1].accepted);
  EXPECT_EQ(results[1].message, "pool rejected share (code 22)");
  EXPECT_EQ(results[2].message, "pool rejected share (code 23)");
  // Each submission on the wire: the user, the job id, the extranonce2 bytes, "undefined" and
  // all eight nonce bytes, as lower-case hex.
  const auto lines = h.pool->statistics().received;
  ASSERT_GE(lines.size(), 5u);
  // Sixteen zero-padded digits plus the terminator need 17 bytes. Dropping the first eight digits
  // leaves the extranonce2 part, so 0x01020304a1b2c3d4 gives "a1b2c3d4".
  const auto hex16 = [](std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  const std::pair<std::int64_t, std::uint64_t> sent[] = {{10, good}, {11, good}, {12, bad}};
  // The two handshake lines come first in the pool's record, so share i is found at index 2 + i.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [id, nonce] = sent[i];
    // The comparison is textual. It works because nlohmann::json keeps object keys sorted and
    // dump() without arguments adds no whitespace, giving id, method, params in that order.
    const std::string expected = nlohmann::json{
        {"id", id},
        {"method", "mining.submit"},
        {"params",
         {kUser, job->job.id, hex16(nonce).substr(8), "undefined",
          hex16(nonce)}}}.dump();
    EXPECT_EQ(lines[2 + i], expected);
  }
}

// A refused submit throws before it takes an id: after two refusals the first accepted share still
// gets 10, and the one after the reconnect gets 11.
TEST(StratumClientTest, OnlyTheNewestJobOfTheCurrentConnectionIsSubmittable) {
  Harness h(smallTable());
  const auto first = h.log.waitFor<StratumEvent::Job>();
  ASSERT_TRUE(first);
  h.pool->announceJob();
  const auto second = h.log.waitFor<StratumEvent::Job>(2);
  ASSERT_TRUE(second);
  EXPECT_GT(second->job.generation, first->job.generation);
  std::uint64_t prefix = 0;
  // Folds the prefix bytes with the first one most significant: 01 02 03 04 becomes 0x01020304.
  // Shifting that left by 32 puts it in the upper half of the nonce, where the pool expects its
  // extranonce1.
  for (auto b : second->job.extraNoncePrefix) prefix = prefix << 8 | b;
  const auto expectNotReady = [&](const ErgoStratumJob& job, std::uint64_t nonce) {
    try {
      h.client->submit(job, nonce);
      // ADD_FAILURE records the problem without throwing, so a submit that wrongly succeeds cannot
      // be mistaken for the expected StratumError.
      ADD_FAILURE() << "submitted";
    } catch (const StratumError& error) {
      EXPECT_EQ(error.kind(), StratumError::Kind::notReady);
      EXPECT_EQ(error.description(), "Stratum client has not received subscription data and a job");
    }
  };
  expectNotReady(first->job, prefix << 32);
  // The complement is taken on all 64 bits and then shifted, so a prefix of 0x01020304 yields
  // 0xfefdfcfb00000000: every extranonce1 bit is wrong although the job itself is current.
  expectNotReady(second->job, ~prefix << 32);  // outside extranonce1
  EXPECT_EQ(h.client->submit(second->job, prefix << 32), 10);

  // After a reconnect the old job is stale and ids go on from where they were.
  h.client->disconnect();
  h.client->connect();
  const auto third = h.log.waitFor<StratumEvent::Job>(3);
  ASSERT_TRUE(third);
  expectNotReady(second->job, prefix << 32);
  std::uint64_t newPrefix = 0;
  // The prefix is computed again because the new connection may have been given a different
  // extranonce1.
  for (auto b : third->job.extraNoncePrefix) newPrefix = newPrefix << 8 | b;
  EXPECT_EQ(h.client->submit(third->job, newPrefix << 32 | 1), 11);
}

TEST(StratumClientTest, FramingSurvivesSplitAndMergedWrites) {
  // A line may arrive in several reads, or several lines in one. Either way the handshake has to
  // produce the same events and no protocol error.
  for (const auto m : {Misbehaviour::splitWrites, Misbehaviour::mergedWrites}) {
    auto options = smallTable();
    options.misbehaviours = {m};
    Harness h(options);
    EXPECT_TRUE(h.log.waitFor<StratumEvent::Authorized>());
    EXPECT_TRUE(h.log.waitFor<StratumEvent::Job>());
    EXPECT_TRUE(h.log.waitFor<StratumEvent::Difficulty>());
    EXPECT_TRUE(h.log.all<StratumEvent::ProtocolError>().empty());
  }
}

TEST(StratumClientTest, UnusableLinesAreReportedAndTheConnectionKept) {
  auto options = smallTable();
  options.misbehaviours = {Misbehaviour::nonJson, Misbehaviour::nonObject};
  Harness h(options);
  ASSERT_TRUE(h.log.waitFor<StratumEvent::ProtocolError>(2));
  const auto errors = h.log.all<StratumEvent::ProtocolError>();
  // Byte 2 is where parsing stops: the "t" could begin the literal true, but "h" follows instead
  // of "r".
  EXPECT_EQ(errors[0].text, "Stratum message is not valid JSON (at byte 2): this is not json");
  EXPECT_EQ(errors[1].text, "Invalid Ergo Stratum job: message is not an object");
  // Empty lines, CR LF endings and bad notifications keep the connection too.
  h.pool->sendRaw("\n\n{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[0]}\r\n");
  h.pool->sendRaw("{\"id\":null,\"method\":\"mining.notify\",\"params\":[1,2]}\n");
  h.pool->sendRaw("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[\"2\"]}\n");
  // Two errors are already logged and three bad notifications follow, which makes five. The blank
  // lines must add none, or the texts at index 2 and 3 below would not match.
  ASSERT_TRUE(h.log.waitFor<StratumEvent::ProtocolError>(5));
  const auto more = h.log.all<StratumEvent::ProtocolError>();
  EXPECT_EQ(more[2].text, "Invalid Ergo Stratum job: difficulty must be finite and positive");
  EXPECT_EQ(more[3].text, "Invalid Ergo Stratum job: notify parameter layout is unsupported");
  h.pool->setDifficulty(4);
  // The handshake supplied the first difficulty, so the second one is the 4 just sent; the
  // rejected values produced no Difficulty event. Its arrival also shows that the lines before it
  // were processed without ending the connection.
  const auto difficulty = h.log.waitFor<StratumEvent::Difficulty>(2);
  ASSERT_TRUE(difficulty);
  EXPECT_EQ(difficulty->value, 4.0);
  EXPECT_TRUE(h.log.all<StratumEvent::Disconnected>().empty());
}

TEST(StratumClientTest, LinesUpToOneMebibyteAreParsed) {
  Harness h(smallTable());
  ASSERT_TRUE(h.log.waitFor<StratumEvent::Job>());
  // A line of exactly 1,048,576 bytes: an ignored method, padded with spaces.
  std::string line = R"({"id":null,"method":"client.show_message","params":["hello"]})";
  // Spaces after the closing brace are legal JSON whitespace, so the padded line still parses. The
  // newline added when sending is not counted towards the limit.
  line += std::string(1048576 - line.size(), ' ');
  h.pool->sendRaw(line + "\n");
  // The ignored method leaves no event to wait for, so a difficulty change sent behind it marks
  // the point where the long line has been dealt with.
  h.pool->setDifficulty(8);
  ASSERT_TRUE(h.log.waitFor<StratumEvent::Difficulty>(2));
  EXPECT_TRUE(h.log.all<StratumEvent::Disconnected>().empty());
  EXPECT_TRUE(h.log.all<StratumEvent::ProtocolError>().empty());
}

// One way to lose a connection. A case acts either through a pool misbehaviour, set before the
// client connects, or through a provoke function run on a working session.
struct FailureCase {
  const char* name;
  // Left empty when the misbehaviour alone breaks the connection, so it has to be checked before
  // the call.
  std::function<void(Harness&)> provoke;
  std::set<Misbehaviour> misbehaviours;
  // Expected as the disconnect reason and, when protocolError is set, also as the text of the last
  // protocol error.
  std::string text;
  bool protocolError;
};

TEST(StratumClientTest, FailuresEndTheConnectionWithTheirReason) {
  const std::string subscribe =
      "Invalid Ergo Stratum job: subscribe response lacks an 8-byte extranonce layout";
  // The size limit is hit in two ways with different texts. The unterminated case sends 1048577
  // bytes without a newline, one more than allowed, so the client has to give up on its buffer
  // without ever seeing the end of a line.
  const FailureCase cases[] = {
      {"oversized line",
       {},
       {Misbehaviour::oversizedLine},
       "Stratum message exceeds 1048576 bytes",
       true},
      {"unterminated",
       [](Harness& h) { h.pool->sendRaw(std::string(1048577, 'y')); },
       {},
       "Stratum message exceeds 1048576 buffered bytes",
       true},
      {"bad subscribe", {}, {Misbehaviour::badSubscribe}, subscribe, true},
      {"refused",
       {},
       {Misbehaviour::refuseAuthorization},
       "Invalid Ergo Stratum job: pool authorization rejected",
       true},
      {"abrupt close", {}, {Misbehaviour::abruptClose}, "remote closed connection", false},
      {"closed by pool",
       [](Harness& h) { h.pool->closeAll(); },
       {},
       "remote closed connection",
       false},
  };
  for (const auto& c : cases) {
    auto options = smallTable();
    options.misbehaviours = c.misbehaviours;
    Harness h(options);
    if (c.provoke) {
      // Waiting for a job first makes the failure strike an established session rather than a
      // half-finished handshake.
      ASSERT_TRUE(h.log.waitFor<StratumEvent::Job>()) << c.name;
      c.provoke(h);
    }
    const auto disconnected = h.log.waitFor<StratumEvent::Disconnected>();
    ASSERT_TRUE(disconnected) << c.name;
    EXPECT_EQ(disconnected->reason, c.text) << c.name;
    const auto errors = h.log.all<StratumEvent::ProtocolError>();
    if (c.protocolError) {
      ASSERT_FALSE(errors.empty()) << c.name;
      // The last error is compared because the fatal one comes at the end; other protocol errors
      // may precede it.
      EXPECT_EQ(errors.back().text, c.text) << c.name;
    }
    // Whatever ended the connection, no logged text may contain the password that went out in the
    // authorize line.
    for (const auto& text : h.log.texts()) {
      EXPECT_EQ(text.find(kPassword), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(StratumClientTest, PendingSharesAreBounded) {
  auto options = smallTable();
  // With no replies coming, submitted shares stay pending and the count can reach its limit.
  options.misbehaviours = {Misbehaviour::ignoreShares};
  Harness h(options);
  const auto job = h.log.waitFor<StratumEvent::Job>();
  ASSERT_TRUE(job);
  std::uint64_t prefix = 0;
  for (auto b : job->job.extraNoncePrefix) prefix = prefix << 8 | b;
  // Takes ids 10 to 1033, one for each of the 1024 places.
  for (std::uint64_t k = 0; k < 1024; ++k) {
    ASSERT_EQ(h.client->submit(job->job, prefix << 32 | k), static_cast<std::int64_t>(10 + k));
  }
  try {
    h.client->submit(job->job, prefix << 32 | 5000);
    FAIL() << "accepted a 1025th pending share";
  } catch (const StratumError& error) {
    EXPECT_EQ(error.description(), "Stratum client already has 1024 pending share submissions");
  }
  // A reconnect clears them.
  h.client->disconnect();
  h.client->connect();
  const auto next = h.log.waitFor<StratumEvent::Job>(2);
  ASSERT_TRUE(next);
  std::uint64_t newPrefix = 0;
  for (auto b : next->job.extraNoncePrefix) newPrefix = newPrefix << 8 | b;
  // The refused 1025th share used no id, so numbering resumes at 1034 even though the connection
  // is new.
  EXPECT_EQ(h.client->submit(next->job, newPrefix << 32), 1034);
}

// Shares sent while the pool reads nothing, then a flushing disconnect, then the pool reads
// again: every line reaches it before the connection ends, although the pool's answers to the
// first ones are never read.
void expectAFlushingDisconnectSendsEveryQueuedLine(Harness& h) {
  constexpr std::uint64_t kShares = 600;  // far more than the socket buffers hold
  const auto job = h.log.waitFor<StratumEvent::Job>();
  ASSERT_TRUE(job);
  std::uint64_t prefix = 0;
  for (auto b : job->job.extraNoncePrefix) prefix = prefix << 8 | b;
  // Reading has to stop before the first share is sent; otherwise the pool could drain the lines
  // as they come and nothing would be left to flush.
  h.pool->holdReading();
  for (std::uint64_t k = 0; k < kShares; ++k) h.client->submit(job->job, prefix << 32 | k);
  // The call has to return while lines are still queued, since the pool starts reading again only
  // on the next line.
  h.client->disconnect(std::chrono::minutes(4));  // a limit only a lost line would reach
  h.pool->releaseReading();
  // One connection in total rules out lines delivered by a reconnect, and no open session means
  // the pool has seen the end of the stream.
  ASSERT_TRUE(h.pool->waitFor(
      [](const auto& s) { return s.connections == 1 && s.openSessions == 0; }, 240));
  // The set drops repeats. With 600 distinct values, the lowest ending in 0 and the highest in
  // 599, no nonce in between can be missing.
  std::set<std::uint64_t> nonces;
  for (const auto& line : h.pool->statistics().received) {
    if (line.find("mining.submit") == std::string::npos) continue;
    nonces.insert(
        std::stoull(nlohmann::json::parse(line)["params"][4].get<std::string>(), nullptr, 16));
  }
  EXPECT_EQ(nonces.size(), kShares);
  // Dereferencing begin() or rbegin() of an empty set is undefined, so the bounds are checked only
  // when something arrived.
  if (!nonces.empty()) {
    EXPECT_EQ(*nonces.begin(), prefix << 32);
    EXPECT_EQ(*nonces.rbegin(), prefix << 32 | (kShares - 1));
  }
}

// Small socket buffers on the pool's side, so that most lines wait in the client.
PoolOptions smallBuffers(PoolOptions options) {
  options.receiveBufferBytes = 2048;
  options.maximumSegmentBytes = 256;
  return options;
}

TEST(StratumClientTest, AFlushingDisconnectSendsEveryQueuedLine) {
  Harness h(smallBuffers(smallTable()));
  expectAFlushingDisconnectSendsEveryQueuedLine(h);
}

TEST(StratumClientTest, ConnectionRefusedIsADisconnect) {
  // The pool in the inner scope is there only to obtain a port. Once it is destroyed nothing
  // listens on that port, so the connection is refused.
  std::uint16_t port;
  {
    TestPool pool(smallTable());
    port = pool.port();
  }
  const auto log = std::make_shared<EventLog>();
  auto client = ErgoStratumClient::create("stratum+tcp://127.0.0.1:" + std::to_string(port), kUser,
                                          kPassword, recordInto(log));
  client->connect();
  const auto disconnected = log->waitFor<StratumEvent::Disconnected>();
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->reason, "Connection refused");
}

TEST_F(StratumTlsTest, FullSessionWithAVerifiedServer) {
  // A host name and an IP address are matched against different kinds of subjectAltName entry, so
  // both are tried, each with both spellings of the TLS scheme.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    for (const char* scheme : {"stratum+tls", "stratum+ssl"}) {
      Harness h(tlsOptions("server"), scheme, host);
      const auto job = h.log.waitFor<StratumEvent::Job>();
      ASSERT_TRUE(job) << scheme << " " << host;
      const auto poolJob = h.pool->currentJob();
      EXPECT_EQ(h.client->submit(job->job, findNonce(job->job, poolJob, true)), 10);
      const auto result = h.log.waitFor<StratumEvent::ShareResult>();
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->accepted);
    }
  }
}

TEST_F(StratumTlsTest, AFlushingDisconnectSendsEveryQueuedLine) {
  Harness h(smallBuffers(tlsOptions("server")), "stratum+tls", "localhost");
  expectAFlushingDisconnectSendsEveryQueuedLine(h);
}

TEST_F(StratumTlsTest, UntrustedCertificateEndsInDisconnected) {
  Harness h(tlsOptions("rogue"), "stratum+tls", "localhost");
  const auto disconnected = h.log.waitFor<StratumEvent::Disconnected>();
  ASSERT_TRUE(disconnected);
  // Only the stable part of the TLS library's message is searched for, and the full reason is
  // printed on a mismatch.
  EXPECT_NE(disconnected->reason.find("certificate verify failed"), std::string::npos)
      << disconnected->reason;
  // Verification comes before Connected is reported and before anything is written, so the pool
  // never receives the user or password.
  EXPECT_TRUE(h.log.all<StratumEvent::Connected>().empty());
  EXPECT_EQ(h.pool->statistics().received.size(), 0u);
}

TEST_F(StratumTlsTest, CertificateForAnotherNameIsRefused) {
  // The server certificate names localhost and 127.0.0.1 only.
  auto options = tlsOptions("server");
  options.address = "127.0.0.2";
  Harness h(options, "stratum+tls", "127.0.0.2");
  const auto disconnected = h.log.waitFor<StratumEvent::Disconnected>();
  ASSERT_TRUE(disconnected);
  EXPECT_NE(disconnected->reason.find("certificate verify failed"), std::string::npos)
      << disconnected->reason;
}

}  // namespace
}  // namespace vantorick

namespace vantorick {
namespace {

// The pool as a program: it announces its port on the first line and serves real clients.
TEST(TestPoolProgramTest, ListensAndServes) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, which is how its first line
  // reaches this process.
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  const char* argv[] = {
      VANTORICK_TESTPOOL,   "--port", "0",    "--height", "614400", "--table-size", "4096",
      "--extranonce1-size", "3",      nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      posix_spawn(&pid, VANTORICK_TESTPOOL, &actions, nullptr, const_cast<char**>(argv), environ),
      0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end; otherwise fgets would never see end of file if the
  // child died before printing.
  close(output[1]);
  FILE* lines = fdopen(output[0], "r");
  char line[128] = {};
  const bool read = fgets(line, sizeof line, lines) != nullptr;
  const std::string first = line;
  if (read && first.starts_with("listening 127.0.0.1:")) {
    const std::string port = first.substr(20, first.find('\n') - 20);
    const auto log = std::make_shared<EventLog>();
    auto client = ErgoStratumClient::create("stratum+tcp://127.0.0.1:" + port, kUser, kPassword,
                                            recordInto(log));
    client->connect();
    const auto job = log->waitFor<StratumEvent::Job>();
    EXPECT_TRUE(job);
    if (job) {
      // The three bytes come from the --extranonce1-size argument, which shows that the command
      // line reached the pool.
      EXPECT_EQ(job->job.extraNoncePrefix.size(), 3u);
      EXPECT_EQ(job->job.height, 614400);
    }
  } else {
    // From the spawn onwards only non-fatal checks are used, because an early return would leave
    // the child running and unreaped.
    ADD_FAILURE() << "first line: " << first;
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(lines);
  // A process killed by SIGTERM's default action would not count as exited, so this requires the
  // program to catch the signal and end with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantorick
