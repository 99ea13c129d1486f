// `vantorick mine` solo against the test node on loopback, alone and in a list beside a pool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/mining/miner_process.hpp"
#include "core/node/node_api.hpp"
#include "test_node.hpp"
#include "test_pool.hpp"

// POSIX leaves the declaration of this variable to the program; the SoloMiner constructor copies
// the child's environment from it.
extern char** environ;

namespace vantorick {
namespace {

using namespace e2e;  // NOLINT: the fixtures of whole runs

// The test node is set up with this key and the miner gets it through its environment, so that the
// tests can search the miner's output for it.
constexpr const char* kAPIKey = "n0de-Key-7f3a9c";

// The body of a GET from the miner's statistics endpoint.
std::string httpBody(std::uint16_t port, const std::string& path) {
  const std::string response = httpGet(port, path);
  const auto body = response.find("\r\n\r\n");
  // The blank line that ends the headers is four characters long, hence the 4. A response without
  // it gives an empty string, which the JSON parse in the caller turns into a discarded value
  // instead of an exception.
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// The miner as a child process with its output in files; the node's API key in its
// environment only.
class SoloMiner {
 public:
  // Starts the child at once. A failed start does not throw but leaves pid_ at -1, so a test must
  // check started() before it goes on.
  SoloMiner(const fs::path& directory, const std::string& urls, std::vector<std::string> extra)
      : directory_(directory) {
    fs::create_directories(directory_);
    // Port 0 lets the system choose a free port, so that runs side by side do not collide; apiPort
    // reads the chosen one from stderr.
    std::vector<std::string> args{VANTORICK_EXECUTABLE,
                                  "mine",
                                  "--pool",
                                  urls,
                                  "--autotune",
                                  "off",
                                  "--api-bind",
                                  "127.0.0.1:0",
                                  "--stats-file",
                                  events().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The miner must use the same table size as the test node and the test pool, or its solutions
    // would not verify there.
    std::vector<std::string> environment{"VANTORICK_TABLE_SIZE=" + std::to_string(kTableSize),
                                         std::string("VANTORICK_NODE_API_KEY=") + kAPIKey};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Inherited VANTORICK_ variables are left out, so that settings in the caller's shell can
      // neither change the run nor compete with the two set above.
      if (!entry.starts_with("VANTORICK_")) environment.push_back(entry);
    }
    // These pointers lead into the strings of args, and those of envp into environment, so neither
    // vector may change before the spawn. Both arrays must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are stdout and stderr. Files, unlike pipes, cannot fill up and block the
    // miner, and they can be read while it runs and after it has ended.
    posix_spawn_file_actions_addopen(&actions, 1, (directory_ / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (directory_ / "err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number instead of setting errno, and after a failure the
    // content of pid_ is unspecified, so it is set back to -1.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SoloMiner() {
    // Applies when a failed assertion left the test before finish. The check matters: kill with -1
    // would signal every process the user may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  fs::path events() const { return directory_ / "events.jsonl"; }
  std::string out() const { return readFile(directory_ / "out.txt"); }
  std::string err() const { return readFile(directory_ / "err.txt"); }
  // Reads the whole file again on each call, so a test can poll it while the miner is still
  // writing.
  std::vector<nlohmann::json> records(const std::string& type) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(events());
    std::string line;
    while (std::getline(in, line)) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      // A last line that is only half written parses to a discarded value and is skipped; a later
      // poll finds it complete.
      if (!record.is_discarded() && record["type"] == type) found.push_back(record);
    }
    return found;
  }
  // Gives 0 until the miner has announced its address, which lets callers poll for any other
  // value.
  std::uint16_t apiPort() const {
    const std::string marker = "statistics API listening on 127.0.0.1:";
    const std::string text = err();
    const auto at = text.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
  }
  // Sends the signal (none: the miner ends by itself) and returns the exit status.
  int finish(int signal = 0) {
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child has been reaped and its id may be used again, so the destructor must not signal
    // it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path directory_;
  pid_t pid_ = -1;
};

class SoloMining : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep the directories of tests that run at the same time
    // apart.
    directory_ = fs::temp_directory_path() / ("vantorick-solo-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  }
  // The miners are locals of the test bodies, so they have ended before their files are removed
  // here.
  void TearDown() override { fs::remove_all(directory_); }

  // About one solution per 2^18 nonces; the node mines for the wallet's key.
  static testnode::NodeOptions nodeOptions() {
    testnode::NodeOptions options;
    options.tableSize = kTableSize;
    std::array<std::uint8_t, 32> target{};
    // In big-endian order byte 2 holds bits 239 to 232, and 0x40 is bit 6 of it: 232 + 6 = 238.
    target[2] = 0x40;  // 2^238
    options.target = UInt256::fromBigEndian(target);
    // The node's key matches the wallet that the tests pass, so the check at the start succeeds
    // unless a test replaces the key.
    options.publicKey = *publicKeyOfAddress(kWallet, ErgoNetwork::mainnet);
    options.apiKey = kAPIKey;
    return options;
  }

  fs::path directory_;
};

TEST_F(SoloMining, SolutionsReachTheNodeAndEveryFigureCountsThem) {
  auto options = nodeOptions();
  options.synced = false;  // mined on all the same, with a warning
  testnode::TestNode node(options);
  SoloMiner miner(directory_ / "solo", node.url(), {"--wallet", kWallet, "--stats-interval", "1"});
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(node.waitFor([](const auto& s) { return s.accepted >= 2; }, kGuardSeconds));
  ASSERT_TRUE(eventually([&] { return miner.apiPort() != 0; }));
  // A new candidate at the same height is mined at once.
  node.newCandidate(/*nextHeight=*/false);
  const auto candidate = node.candidate();
  // The job id is the height, a dash and the first four message bytes in hex. The height alone
  // would not tell the new candidate from the one before it.
  const std::string id =
      std::to_string(candidate.height) + "-" + hex(std::span(candidate.message).first(4));
  ASSERT_TRUE(eventually([&] {
    for (const auto& record : miner.records("job_received")) {
      if (record["fields"]["id"] == id) return true;
    }
    return false;
  }));
  // Status and metrics are fetched before the signal below, because the endpoint goes away with
  // the process.
  const auto status =
      nlohmann::json::parse(httpBody(miner.apiPort(), "/v1/status"), nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  // A lower bound, since the miner goes on finding blocks between the wait and this request.
  EXPECT_GE(status["blocksFound"].get<std::int64_t>(), 2);
  EXPECT_EQ(status["nodeWarning"], "node not synced (blocks 614299 of 614399)");
  const std::string metrics = httpBody(miner.apiPort(), "/metrics");
  EXPECT_NE(metrics.find("vantorick_blocks_found_total{"), std::string::npos);

  // From here on the miner sends nothing more, so the counts of both sides are final and can be
  // compared exactly.
  EXPECT_EQ(miner.finish(SIGINT), 0) << miner.err();
  const auto stats = node.statistics();
  EXPECT_EQ(stats.refusedKeys, 0u);
  const auto ended = miner.records("session_ended");
  ASSERT_EQ(ended.size(), 1u);
  const auto& fields = ended[0]["fields"];
  // The node's count and the miner's agree.
  EXPECT_EQ(fields["blocks_found"], std::to_string(stats.accepted));
  EXPECT_EQ(fields["shares_accepted"], std::to_string(stats.accepted));
  EXPECT_EQ(fields["shares_rejected"], std::to_string(stats.rejected));
  EXPECT_EQ(miner.records("block_found").size(), stats.accepted);
  const std::string err = miner.err();
  EXPECT_NE(err.find("mining on 127.0.0.1:" + std::to_string(node.port()) + " for wallet"),
            std::string::npos)
      << err;
  // Said once, not at every poll.
  const std::string warning = "warning: node not synced";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  // The search starts one character after the first match, so it finds only a second warning.
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
  // The key went to the node on every request and nowhere else.
  for (const auto& [name, text] : {std::pair{"stdout", miner.out()},
                                   {"stderr", err},
                                   {"events", readFile(miner.events())},
                                   {"status", status.dump()},
                                   {"metrics", metrics}}) {
    EXPECT_EQ(text.find(kAPIKey), std::string::npos) << name;
  }
}

// Before mining: a node on another network, or one mining for another key, is refused with
// both sides named, and the run ends with status 2.
TEST_F(SoloMining, AnotherNetworkOrAnotherKeyIsRefusedAtStart) {
  // A compressed public key is 33 bytes: a prefix of 0x02 or 0x03 and a 32-byte coordinate. This
  // one differs from the wallet's key.
  Bytes otherKey(33, 0x21);
  otherKey[0] = 0x02;
  struct Case {
    const char* name;
    std::string network;
    Bytes key;
    std::vector<std::string> needles;
  };
  // Each case changes one thing only: the first keeps the wallet's key on the wrong network, the
  // second keeps mainnet with the wrong key. The expected text can then come from one check alone.
  const Case cases[] = {
      {"network",
       "testnet",
       *publicKeyOfAddress(kWallet, ErgoNetwork::mainnet),
       {"is on testnet, not on mainnet (--network mainnet)"}},
      {"key",
       "mainnet",
       otherKey,
       {"mines for the key of " + addressOfPublicKey(otherKey, ErgoNetwork::mainnet),
        std::string("not for --wallet ") + kWallet}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = nodeOptions();
    options.network = c.network;
    options.publicKey = c.key;
    testnode::TestNode node(options);
    SoloMiner miner(directory_ / c.name, node.url(), {"--wallet", kWallet});
    ASSERT_TRUE(miner.started());
    // No signal is sent, so the miner has to end by itself.
    EXPECT_EQ(miner.finish(), 2);
    for (const auto& needle : c.needles) {
      EXPECT_NE(miner.err().find(needle), std::string::npos) << miner.err();
    }
    // The refusal comes before any solution is sent, so the node has seen no request for one.
    EXPECT_EQ(node.statistics().solutionRequests, 0u);
  }
}

// --wallet is for pools: a node mines for its own key without one, a pool still needs it.
TEST_F(SoloMining, WithoutAWalletTheNodesOwnKeyIsMined) {
  testnode::TestNode node(nodeOptions());
  // The node still holds the wallet's key, but the miner is not told of any wallet and has to take
  // the key from the node.
  SoloMiner miner(directory_ / "keyless", node.url(), {});
  ASSERT_TRUE(miner.started());
  ASSERT_TRUE(node.waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
  EXPECT_EQ(miner.finish(SIGINT), 0) << miner.err();
  EXPECT_NE(miner.err().find("for the node's own key"), std::string::npos) << miner.err();

  // Nothing has to listen on port 1: the run is expected to end over the missing option, with the
  // pool in the list making the wallet necessary.
  SoloMiner pooled(directory_ / "pooled", node.url() + ",stratum+tcp://127.0.0.1:1", {});
  ASSERT_TRUE(pooled.started());
  EXPECT_EQ(pooled.finish(), 2);
  EXPECT_NE(pooled.err().find("missing required option --wallet"), std::string::npos)
      << pooled.err();
}

// The node first and a pool as the fallback: a node that answers nothing usable gives way.
TEST_F(SoloMining, AFailingNodeGivesWayToThePoolBesideIt) {
  auto options = nodeOptions();
  // The node answers with HTTP 500, so it can be reached but gives no candidate to mine.
  options.misbehaviours = {testnode::Misbehaviour::serverError};
  testnode::TestNode node(options);
  testpool::PoolOptions poolOptions;
  poolOptions.tableSize = kTableSize;
  // With the node's target the pool's shares are just as rare, about one per 2^18 nonces.
  poolOptions.target = nodeOptions().target;
  testpool::TestPool pool(poolOptions);
  // The order of the list is the order of preference: the node is number 1 and the pool number 2,
  // as the switch messages below count them.
  const std::string urls = node.url() + ",stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
  SoloMiner miner(directory_ / "failover", urls, {"--wallet", kWallet});
  ASSERT_TRUE(miner.started());
  // An accepted share shows that the miner really works for the pool and has not merely connected
  // to it.
  ASSERT_TRUE(pool.waitFor([](const auto& s) { return s.accepted >= 1; }, kGuardSeconds));
  EXPECT_EQ(miner.finish(SIGINT), 0) << miner.err();
  const std::string err = miner.err();
  EXPECT_NE(err.find("the node answered /mining/candidate with HTTP 500"), std::string::npos)
      << err;
  EXPECT_NE(err.find("pool: switched from #1"), std::string::npos) << err;
  ASSERT_FALSE(miner.records("pool_switched").empty());
  EXPECT_EQ(miner.records("pool_switched")[0]["fields"]["to"], "2");
  // The error path quotes the node's failed request, so the key is looked for here as well.
  EXPECT_EQ(err.find(kAPIKey), std::string::npos);
}

}  // namespace
}  // namespace vantorick
