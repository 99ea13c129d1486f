// `vantorick mine` as a user runs it, against a real pool on loopback over TCP and TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/mining/miner_process.hpp"
#include "core/stratum/test_certificates.hpp"
#include "test_pool.hpp"

// Runs the miner as a child process against pools on loopback and compares three accounts of each
// run: the pool's statistics, the miner's console output and its event log. The tests share one
// temporary directory of certificates, made once, and keep their files in subdirectories of it. A
// test usually starts a pool, starts the miner on its port, polls until shares or events appear,
// stops the miner with a signal and only then checks the final records. Ports are chosen at run
// time, and a restarted pool must take the port its predecessor has given up. The last test needs
// no pool, since it expects the command to fail during setup.
extern char** environ;

namespace vantorick {
namespace {

namespace fs = std::filesystem;
using testpool::PoolOptions;
using testpool::TestPool;

using namespace e2e;  // NOLINT: the fixtures of whole runs

class MineEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id and a random number keep concurrent or repeated runs of the suite out of each
    // other's files.
    directory_ = fs::temp_directory_path() / ("vantorick-mine-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
    fs::create_directories(directory_);
    ASSERT_TRUE(testing_support::makeTestCertificates(directory_, false, true));
    // Must be set before a miner is spawned, because a child gets its environment at launch. It
    // names ca.pem only, so a certificate signed by private-ca.pem is not covered by it.
    setenv("SSL_CERT_FILE", (directory_ / "ca.pem").c_str(), 1);  // inherited by the miner
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    fs::remove_all(directory_);
  }

  // With port 0 the pool picks a port, which the caller reads back with port(). A fixed port is
  // passed only to bring a pool back where the miner already looks for it.
  static PoolOptions poolOptions(bool tls, std::uint16_t port = 0) {
    PoolOptions options;
    options.port = port;
    options.tableSize = kTableSize;
    // About one share per 2^18 nonces.
    std::array<std::uint8_t, 32> target{};
    // Byte 2 of 32 in big-endian order starts at bit 232, and 0x40 adds 6 bits, giving 2^238. A
    // hash of 256 bits falls below that once in 2^256 / 2^238 = 2^18 tries.
    target[2] = 0x40;  // 2^238
    options.target = UInt256::fromBigEndian(target);
    if (tls) {
      options.certificateFile = (directory_ / "server.pem").string();
      options.privateKeyFile = (directory_ / "server.key").string();
    }
    return options;
  }

  // No secret in any output of the run.
  static void expectNoSecrets(const MinerProcess& miner, const std::string& poolURL,
                              const std::vector<std::string>& endpoints) {
    // The event log is read here, but the endpoint responses must be fetched by the caller while
    // the miner still runs.
    std::vector<std::pair<std::string, std::string>> outputs{
        {"stdout", miner.out()}, {"stderr", miner.err()}, {"events", readFile(miner.events())}};
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      outputs.emplace_back("endpoint " + std::to_string(i), endpoints[i]);
    }
    for (const auto& [name, text] : outputs) {
      // Only whole strings count: a shortened wallet or a bare host and port may appear in the
      // output. The URL must not be empty, since an empty string is found in every text.
      for (const std::string& secret : {std::string(kPassword), std::string(kWallet), poolURL}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
      }
    }
  }

  // Shared by the whole suite and removed only at its end, so each test needs a subdirectory name
  // of its own.
  static inline fs::path directory_;
};

struct StopCase {
  bool tls;
  int signal;
};

TEST_F(MineEndToEnd, MinesAndStopsCleanlyOnEitherSignal) {
  // Each transport is paired with a different signal, so two runs cover both transports and both
  // signals.
  for (const StopCase c : {StopCase{false, SIGINT}, StopCase{true, SIGTERM}}) {
    SCOPED_TRACE(c.tls ? "tls, SIGTERM" : "tcp, SIGINT");
    TestPool pool(poolOptions(c.tls));
    const std::string url = std::string(c.tls ? "stratum+tls" : "stratum+tcp") +
                            "://localhost:" + std::to_string(pool.port());
    const fs::path run = directory_ / (c.tls ? "tls" : "tcp");
    fs::create_directories(run);
    MinerProcess miner(run, url);
    ASSERT_TRUE(miner.started());
    // The pool counts these shares, and the miner may not have read the answers yet. The check on
    // shares_accepted below therefore also requires that a clean stop does not lose them.
    ASSERT_TRUE(pool.waitFor([](const auto& s) { return s.accepted >= 2; }, kGuardSeconds));
    ASSERT_TRUE(eventually([&] { return miner.apiPort() != 0; }));
    // Both are fetched before the stop, because the endpoint goes away with the process.
    const std::vector<std::string> endpoints{httpGet(miner.apiPort(), "/v1/status"),
                                             httpGet(miner.apiPort(), "/metrics")};
    EXPECT_NE(endpoints[1].find("vantorick_shares_accepted_total"), std::string::npos);

    EXPECT_EQ(miner.stop(c.signal), 0) << miner.err();
    EXPECT_NE(miner.out().find("\nStopped\n"), std::string::npos);
    const auto records = miner.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(miner.count("session_ended"), 1u);
    EXPECT_EQ(records.back()["type"], "session_ended");
    // Field values are logged as strings, hence the conversion before the comparison.
    EXPECT_GE(std::stoll(records.back()["fields"]["shares_accepted"].get<std::string>()), 2);
    EXPECT_EQ(pool.statistics().rejected, 0u);
    expectNoSecrets(miner, url, endpoints);
  }
}

// The first interrupt stops cleanly and waits for the answers to shares already sent; a second
// one leaves at once with status 130.
TEST_F(MineEndToEnd, ASecondInterruptExitsAtOnce) {
  auto options = poolOptions(false);
  std::array<std::uint8_t, 32> target{};
  // Byte 1 starts at bit 240 and 0x04 adds 2. That makes one share per 2^14 = 16384 nonces, 16
  // times as many as with the usual target.
  target[1] = 0x04;  // 2^242: shares come quickly
  options.target = UInt256::fromBigEndian(target);
  options.misbehaviours = {testpool::Misbehaviour::ignoreShares};  // answers never come
  TestPool pool(options);
  const fs::path run = directory_ / "interrupts";
  fs::create_directories(run);
  MinerProcess miner(run, "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()));
  ASSERT_TRUE(miner.started());
  // Waits for a submission to arrive, not for an accepted share, since this pool answers none.
  // Without a share in flight the first interrupt would have nothing to wait for, and the miner
  // could exit before the second one.
  ASSERT_TRUE(pool.waitFor(
      [](const auto& s) {
        return std::any_of(s.received.begin(), s.received.end(), [](const std::string& line) {
          return line.find("mining.submit") != std::string::npos;
        });
      },
      kGuardSeconds));
  miner.send(SIGINT);
  // "Stopped" comes before the wait for answers to the shares in flight.
  ASSERT_TRUE(eventually([&] { return miner.out().find("\nStopped\n") != std::string::npos; }));
  // 130 is 128 plus 2, the number of SIGINT, as shells report a process ended by that signal.
  EXPECT_EQ(miner.stop(SIGINT), 130);
  EXPECT_NE(miner.err().find("press Ctrl-C again"), std::string::npos) << miner.err();
}

// Two pools, the first down at start and back later: the miner mines on the backup, returns
// to the first with nothing rejected, and every step shows on the console, in the statistics
// and in the event log.
TEST_F(MineEndToEnd, FailsOverToTheBackupAndReturnsToTheFirstPool) {
  std::uint16_t firstPort = 0;
  {
    // Binding a pool for a moment is how the test learns a port number that it can leave closed
    // now and open later.
    TestPool placeholder(poolOptions(false));
    firstPort = placeholder.port();  // nothing listens there once it is gone
  }
  TestPool backup(poolOptions(false));
  const std::string urls = "stratum+tcp://127.0.0.1:" + std::to_string(firstPort) +
                           ",stratum+tcp://127.0.0.1:" + std::to_string(backup.port());
  const fs::path run = directory_ / "failover";
  fs::create_directories(run);
  MinerProcess miner(run, urls, {"--pool-retry", "1"});
  ASSERT_TRUE(miner.started());
  // An accepted share proves that the move to the backup is complete, so the status read next must
  // show position 2.
  ASSERT_TRUE(backup.waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
  ASSERT_TRUE(eventually([&] { return miner.apiPort() != 0; }));
  const std::string response = httpGet(miner.apiPort(), "/v1/status");
  const auto body = response.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << response;
  // The body starts 4 characters after the match, past the blank line that ends the headers. With
  // exceptions turned off, bad JSON gives a discarded value that the next assertion catches.
  const auto onBackup = nlohmann::json::parse(response.substr(body + 4), nullptr, false);
  ASSERT_FALSE(onBackup.is_discarded());
  EXPECT_EQ(onBackup["poolPosition"], 2);
  EXPECT_EQ(onBackup["poolCount"], 2);
  EXPECT_EQ(onBackup["poolHost"], "127.0.0.1:" + std::to_string(backup.port()));

  // Started only after the backup's status has been checked; any earlier and the miner might
  // already have left the backup.
  TestPool first(poolOptions(false, firstPort));
  ASSERT_TRUE(first.waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
  // The pool can count a share before the log shows the switch. Waiting for the second event (1 to
  // 2, then 2 to 1) keeps the metrics below from being read too early.
  ASSERT_TRUE(eventually([&] { return miner.count("pool_switched") >= 2; }));
  const std::string metrics = httpGet(miner.apiPort(), "/metrics");
  // A sample's value, after its labels.
  const auto sample = [&metrics](const std::string& name) {
    // The leading newline and the brace match a whole name at the start of a line, not a comment
    // line or a longer name. From a line such as name{a="b"} 2 the function returns "2"; a missing
    // sample gives an empty string, which fails the comparison.
    const auto at = metrics.find("\n" + name + "{");
    if (at == std::string::npos) return std::string();
    const auto space = metrics.find("} ", at);
    return metrics.substr(space + 2, metrics.find('\n', space) - space - 2);
  };
  EXPECT_EQ(sample("vantorick_pool_active_position"), "1");
  EXPECT_EQ(sample("vantorick_pool_switches_total"), "2");

  EXPECT_EQ(miner.stop(SIGINT), 0) << miner.err();
  EXPECT_EQ(first.statistics().rejected, 0u);
  EXPECT_EQ(backup.statistics().rejected, 0u);
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& record : miner.records()) {
    if (record["type"] != "pool_switched") continue;
    moves.emplace_back(record["fields"]["from"], record["fields"]["to"]);
  }
  // Comparing the whole list also rules out extra switches, such as a bounce between the pools.
  // Positions count from 1, in the order of the URLs.
  EXPECT_EQ(moves, (std::vector<std::pair<std::string, std::string>>{{"1", "2"}, {"2", "1"}}));
  const std::string err = miner.err();
  EXPECT_NE(err.find("mining on 127.0.0.1:" + std::to_string(firstPort) + " (pool 1 of 2)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("for wallet 9fRAWh...V5vA,"), std::string::npos) << err;
  EXPECT_NE(err.find("pool: cannot connect to 127.0.0.1:" + std::to_string(firstPort)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("pool: switched from #1"), std::string::npos) << err;
  EXPECT_NE(err.find("pool: switched from #2"), std::string::npos) << err;
  // The summary is an operator line; standard output ends with "Stopped".
  EXPECT_NE(err.find("shares accepted "), std::string::npos) << err;
  EXPECT_TRUE(miner.out().ends_with("\nStopped\n")) << miner.out();
  expectNoSecrets(miner, urls, {metrics});
}

// The miner's account of its shares can be matched with the pools' own, share by share: in a
// failover run (the first pool killed, the backup taken, the first restarted and returned to),
// every accepted record names, by position and nonce, one share a pool accepted.
TEST_F(MineEndToEnd, EveryAcceptedRecordMatchesOneShareAPoolAccepted) {
  // Held by pointer so that the pool can be destroyed in mid-test and its port bound again.
  auto first = std::make_unique<TestPool>(poolOptions(false));
  const std::uint16_t firstPort = first->port();
  TestPool backup(poolOptions(false));
  const std::string urls = "stratum+tcp://127.0.0.1:" + std::to_string(firstPort) +
                           ",stratum+tcp://127.0.0.1:" + std::to_string(backup.port());
  const fs::path run = directory_ / "reconcile";
  fs::create_directories(run);
  MinerProcess miner(run, urls, {"--pool-retry", "1"});
  ASSERT_TRUE(miner.started());
  const auto atLeast = [](std::size_t n) {
    return [n](const testpool::PoolStatistics& s) { return s.accepted >= n; };
  };
  ASSERT_TRUE(first->waitFor(atLeast(3), kGuardSeconds));
  // The statistics are read after the stop, so that no share is accepted after the nonces are
  // copied.
  first->stop();  // killed with shares in flight
  // A multiset, because the same nonce may be accepted more than once, for example before and
  // after the restart, and each acceptance may account for one record only.
  std::multiset<std::string> acceptedByFirst;
  for (const auto& nonce : first->statistics().acceptedNonces) acceptedByFirst.insert(nonce);
  // Frees the port, which the restarted pool binds below.
  first.reset();
  ASSERT_TRUE(backup.waitFor(atLeast(3), kGuardSeconds));
  TestPool restarted(poolOptions(false, firstPort));
  ASSERT_TRUE(restarted.waitFor(atLeast(3), kGuardSeconds));
  ASSERT_TRUE(eventually([&] { return miner.count("pool_switched") >= 2; }));
  EXPECT_EQ(miner.stop(SIGINT), 0) << miner.err();
  // The pools stop after the miner, so their lists are final when they are compared with its log.
  restarted.stop();
  backup.stop();

  // The restarted pool has the same place in the URL list as the killed one, so the nonces of both
  // belong to position 1.
  for (const auto& nonce : restarted.statistics().acceptedNonces) acceptedByFirst.insert(nonce);
  std::map<std::string, std::multiset<std::string>> byPosition{{"1", acceptedByFirst}};
  for (const auto& nonce : backup.statistics().acceptedNonces) byPosition["2"].insert(nonce);
  std::size_t matched = 0;
  for (const auto& record : miner.records()) {
    if (record["type"] != "share_accepted") continue;
    const auto& fields = record["fields"];
    ASSERT_TRUE(fields.contains("pool") && fields.contains("nonce") &&
                fields.contains("request_id"))
        << record.dump();
    // An unknown position creates an empty set here, so such a record fails the lookup below with
    // its text shown.
    auto& pool = byPosition[fields["pool"].get<std::string>()];
    const auto found = pool.find(fields["nonce"].get<std::string>());
    ASSERT_NE(found, pool.end()) << "accepted by no pool: " << record.dump();
    // Erasing by iterator removes a single entry. Erasing by value would remove all equal nonces,
    // and a second valid record would then find none.
    pool.erase(found);
    ++matched;
  }
  // Nine is the three shares waited for at each of the three pools. Nonces left over are no error:
  // a pool killed with shares in flight may have accepted one whose answer never reached the
  // miner.
  EXPECT_GE(matched, 9u);
}

// Log rotation: with the event log renamed, SIGHUP opens a new file at the same path, and mining
// goes on into it.
TEST_F(MineEndToEnd, SIGHUPReopensTheRotatedEventLogAndMiningGoesOn) {
  TestPool pool(poolOptions(false));
  const fs::path run = directory_ / "rotation";
  fs::create_directories(run);
  MinerProcess miner(run, "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()));
  ASSERT_TRUE(miner.started());
  // Makes sure that the old file holds the session's start and a share before it is renamed.
  ASSERT_TRUE(eventually([&] { return miner.count("share_accepted") >= 1; }));
  const fs::path rotated = run / "events.jsonl.1";
  // A rename does not affect an open descriptor, so the miner goes on writing to the renamed file
  // until the signal makes it open the path again.
  fs::rename(miner.events(), rotated);
  miner.send(SIGHUP);
  // The count is taken from the file at the original path, so the shares in the renamed file do
  // not satisfy it.
  ASSERT_TRUE(eventually([&] { return miner.count("share_accepted") >= 1; })) << miner.err();
  // The mask keeps the nine read, write and execute bits. The new file must be readable and
  // writable by its owner and closed to everyone else.
  EXPECT_EQ(fs::status(miner.events()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(miner.stop(SIGINT), 0) << miner.err();
  // Parsing throws on an incomplete line, so a record cut in two by the rotation would fail the
  // test.
  const auto types = [](const fs::path& file) {
    std::vector<std::string> types;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) types.push_back(nlohmann::json::parse(line)["type"]);
    return types;
  };
  const auto before = types(rotated);
  const auto after = types(miner.events());
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // One session spans both files: its start stays in the old one and its end goes to the new one,
  // with no second start or early end between them.
  EXPECT_EQ(before.front(), "session_started");
  EXPECT_EQ(std::count(before.begin(), before.end(), "session_ended"), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), "session_started"), 0);
  EXPECT_EQ(after.back(), "session_ended");
  EXPECT_EQ(miner.err().find("vantorick event log"), std::string::npos) << miner.err();
}

// The pool as its own process, so that stopping it frees its port at once.
class PoolProcess {
 public:
  // The child's standard output goes to a file, from which port() and stop() later read what the
  // pool reported.
  PoolProcess(const fs::path& output, std::uint16_t port) : output_(output) {
    // The target is 2^238 in decimal, the same as in poolOptions. The strings must outlive the
    // spawn, because argv holds pointers into them.
    std::vector<std::string> args{
        VANTORICK_TESTPOOL,
        "--port",
        std::to_string(port),
        "--table-size",
        std::to_string(kTableSize),
        "--target",
        "441711766194596082395824375185729628956870974218904739530401550323154944"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The pid is unspecified after a failed spawn. Setting it to -1 makes stop() skip the kill,
    // which matters because kill with pid -1 signals every process it may reach.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends the child even when a failed assertion leaves the test early.
  ~PoolProcess() { stop(); }
  // The port it listens on, once it says so.
  std::uint16_t port() const {
    const std::string text = readFile(output_);
    const auto colon = text.find(':');
    // Requiring the newline keeps a half-written number from being read. For "x:40123\n" the colon
    // is at 1 and the newline at 7, so 5 digits are taken; until the line is complete the result
    // is 0 and callers poll again.
    const auto end = text.find('\n');
    if (colon == std::string::npos || end == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
  }
  // "accepted N rejected M", written when it stops.
  std::string stop() {
    // Waiting for the child ensures that its last line is written and its port released before
    // this returns. A second call, such as the destructor's, finds pid_ at -1 and only reads the
    // file again.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    const std::string text = readFile(output_);
    const auto at = text.find("accepted ");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

TEST_F(MineEndToEnd, KeepsMiningThroughAPoolRestart) {
  const fs::path run = directory_ / "restart";
  fs::create_directories(run);
  auto pool = std::make_unique<PoolProcess>(run / "pool1.txt", 0);
  ASSERT_TRUE(eventually([&] { return pool->port() != 0; }));
  const std::uint16_t port = pool->port();
  const std::string url = "stratum+tcp://127.0.0.1:" + std::to_string(port);
  MinerProcess miner(run, url);
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(eventually([&] { return miner.count("share_accepted") >= 1; }));
  // This explicit stop is needed before the replacement below: the new process is constructed
  // before the assignment destroys the old object, and would otherwise find the port taken.
  const std::string first = pool->stop();  // the miner backs off and retries
  EXPECT_NE(first.find(" rejected 0"), std::string::npos) << first;
  ASSERT_TRUE(eventually([&] { return miner.count("pool_disconnected") >= 1; }));
  // Counted after the disconnection is logged, so that a higher count later can only come from the
  // new pool.
  const std::size_t acceptedBefore = miner.count("share_accepted");
  pool = std::make_unique<PoolProcess>(run / "pool2.txt", port);
  ASSERT_TRUE(eventually([&] { return miner.count("share_accepted") > acceptedBefore; }));
  EXPECT_EQ(miner.stop(SIGINT), 0);
  const std::string second = pool->stop();
  EXPECT_NE(second.find(" rejected 0"), std::string::npos) << second;
  EXPECT_EQ(miner.count("share_rejected"), 0u);
  // One authorization for each pool process shows that the miner logged in again after the
  // restart.
  EXPECT_GE(miner.count("pool_authorized"), 2u);
  EXPECT_EQ(miner.count("session_ended"), 1u);
  expectNoSecrets(miner, url, {});
}

// A pool whose certificate comes from its own CA: refused (and told why) without --pool-ca,
// mined for with it.
TEST_F(MineEndToEnd, APoolWithItsOwnAuthorityIsTrustedThroughPoolCA) {
  auto options = poolOptions(true);
  // This certificate is signed by an authority that SSL_CERT_FILE does not name, so only --pool-ca
  // can make the miner accept it.
  options.certificateFile = (directory_ / "private-server.pem").string();
  options.privateKeyFile = (directory_ / "private-server.key").string();
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "with --pool-ca" : "without --pool-ca");
    TestPool pool(options);
    const std::string url = "stratum+tls://localhost:" + std::to_string(pool.port());
    const fs::path run = directory_ / (given ? "pool-ca" : "no-pool-ca");
    fs::create_directories(run);
    std::vector<std::string> extra;
    if (given) extra = {"--pool-ca", (directory_ / "private-ca.pem").string()};
    MinerProcess miner(run, url, extra);
    ASSERT_TRUE(miner.started());
    if (given) {
      ASSERT_TRUE(pool.waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
    } else {
      ASSERT_TRUE(eventually([&] { return miner.count("pool_disconnected") >= 1; }));
      bool verificationNamed = false;
      for (const auto& record : miner.records()) {
        if (record["type"] != "pool_disconnected") continue;
        const std::string message = record["fields"]["message"];
        verificationNamed = message.find("certificate verify failed") != std::string::npos;
      }
      EXPECT_TRUE(verificationNamed);
      // The miner must refuse during the handshake: not one protocol line, and so no login, may
      // reach a pool it could not verify.
      EXPECT_EQ(pool.statistics().received.size(), 0u);
    }
    // A miner that never got a connection still has to stop with status 0 and log the end of its
    // session.
    EXPECT_EQ(miner.stop(SIGINT), 0) << miner.err();
    EXPECT_EQ(miner.count("session_ended"), 1u);
  }
}

// The environment is put before the command as a shell assignment, the arguments after it, and the
// error must be the end of an output line.
struct SetupFailure {
  std::string environment;
  std::string arguments;
  std::string error;
};

TEST_F(MineEndToEnd, SetupFailuresEndWithTheirError) {
  const std::string tableSize = "VANTORICK_TABLE_SIZE must be an integer in 1...4294967295";
  // 4294967296 is 2^32, one above the largest allowed value, and an empty value is an error, not
  // the same as unset. The last case gives a valid table size so that the run gets as far as the
  // donation check.
  const SetupFailure cases[] = {
      {"VANTORICK_TABLE_SIZE=0", "", tableSize},
      {"VANTORICK_TABLE_SIZE=4294967296", "", tableSize},
      {"VANTORICK_TABLE_SIZE=12x", "", tableSize},
      {"VANTORICK_TABLE_SIZE=", "", tableSize},
      // No donation recipient is built in unless a build configures one.
      {"VANTORICK_TABLE_SIZE=4096", "--donation 1 --api-bind 127.0.0.1:0",
       "embedded donation wallet is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment + " " + c.arguments);
    // The command goes through a shell, which applies the assignment to this one process and
    // merges standard error into the pipe.
    const std::string command = c.environment + " " + VANTORICK_EXECUTABLE +
                                " mine --pool stratum+tcp://127.0.0.1:1 --wallet " + kWallet +
                                " --autotune off " + c.arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Called after reading to the end of the output, so the child cannot block on a full pipe. It
    // returns a wait status, from which the exit code has to be extracted.
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(output.find(c.error + "\n"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace vantorick
