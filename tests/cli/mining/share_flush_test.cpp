// Shares sent just before the user's pool is let go (a stop, a donation window) still reach
// it: the coordinator with the real pool clients against test pools on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/mining/coordinator_test_support.hpp"
#include "cli/mining/pool_client.hpp"
#include "test_pool.hpp"

namespace vantorick {
namespace {

using testing::EventLogFile;
using testing::ManualTaskQueue;
using testpool::PoolOptions;
using testpool::TestPool;

constexpr double kGuardSeconds = 240;  // a hang guard only
constexpr std::uint64_t kShares = 600;
const std::string kUser = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA.test";

PoolOptions smallPool() {
  PoolOptions options;
  options.tableSize = 4096;
  return options;
}

// The user's pool holds its reading while shares are sent, so that most of them are still
// queued in the client when it is let go; the pool reads again only after that.
struct FlushRig {
  enum class LetGo { stop, donationWindow };

  explicit FlushRig(LetGo how) : letGo(how) {
    PoolOptions userOptions = smallPool();
    userOptions.receiveBufferBytes = 2048;
    userOptions.maximumSegmentBytes = 256;
    userPool = std::make_unique<TestPool>(userOptions);
    donationPool = std::make_unique<TestPool>(smallPool());
    stats = std::make_shared<StatisticsStore>(MinerMode::mining, "peak", std::nullopt, std::nullopt,
                                              std::nullopt);
    writer = std::make_shared<JSONLEventWriter>(log.path(), diagnostics);
    MiningCoordinatorSettings settings;
    settings.donationSchedule = DonationSchedule(50, 6000);
    settings.uptime = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    settings.scheduleQueue = queue;
    settings.automaticallySchedules = false;
    settings.reconnectJitter = [] { return 0.0; };
    settings.replyGraceSeconds = 0;  // no answer can come while the pool reads nothing
    coordinator = MiningCoordinator::create(stats, writer, settings);
    // A limit far beyond what the queued lines need: only a lost line can fail the test.
    const std::chrono::milliseconds limit{static_cast<std::int64_t>(kGuardSeconds * 1000)};
    const auto url = [](const TestPool& pool) {
      return "stratum+tcp://127.0.0.1:" + std::to_string(pool.port());
    };
    coordinator->setClients(
        makePoolClient(url(*userPool), kUser, "x", coordinator, MiningRecipient::user, {}, limit),
        makePoolClient(url(*donationPool), kUser, "x", coordinator, MiningRecipient::donation, {},
                       limit));
    coordinator->setBeforeStop([this] { userPool->releaseReading(); });
  }
  ~FlushRig() { coordinator->finishSession(); }

  // Sends `count` shares of the user's first job while its pool reads nothing, lets the pool
  // go, and gives the nonces sent.
  std::set<std::uint64_t> sendThenLetGo(std::uint64_t count) {
    coordinator->startSchedule();
    const auto work = coordinator->nextWork();
    EXPECT_TRUE(work.has_value());
    if (!work) return {};
    std::uint64_t prefix = 0;
    for (const auto byte : work->job.extraNoncePrefix) prefix = (prefix << 8) | byte;
    const std::uint64_t base = prefix << (8 * work->job.extraNonce2Size);
    userPool->holdReading();
    std::set<std::uint64_t> sent;
    for (std::uint64_t k = 0; k < count; ++k) {
      coordinator->submit(*work, base | k);
      sent.insert(base | k);
    }
    if (letGo == LetGo::stop) {
      coordinator->finishSession();  // lets the pool read once the client is let go
    } else {
      coordinator->applySchedule(3000.5);  // the donation half of the cycle
      userPool->releaseReading();
    }
    return sent;
  }

  // The nonces of every submission the user's pool read before the connection ended.
  std::set<std::uint64_t> receivedOnceClosed() const {
    EXPECT_TRUE(userPool->waitFor(
        [](const auto& s) { return s.connections == 1 && s.openSessions == 0; }, kGuardSeconds));
    std::set<std::uint64_t> nonces;
    for (const auto& line : userPool->statistics().received) {
      if (line.find("mining.submit") == std::string::npos) continue;
      nonces.insert(
          std::stoull(nlohmann::json::parse(line)["params"][4].get<std::string>(), nullptr, 16));
    }
    return nonces;
  }

  LetGo letGo;
  EventLogFile log;
  std::ostringstream diagnostics;
  std::unique_ptr<TestPool> userPool;
  std::unique_ptr<TestPool> donationPool;
  std::shared_ptr<ManualTaskQueue> queue = std::make_shared<ManualTaskQueue>();
  std::shared_ptr<StatisticsStore> stats;
  std::shared_ptr<JSONLEventWriter> writer;
  std::shared_ptr<MiningCoordinator> coordinator;
};

TEST(ShareFlush, SharesQueuedWhenThePoolIsLetGoAllReachIt) {
  for (const auto how : {FlushRig::LetGo::stop, FlushRig::LetGo::donationWindow}) {
    SCOPED_TRACE(how == FlushRig::LetGo::stop ? "stop" : "donation window");
    FlushRig rig(how);
    const auto sent = rig.sendThenLetGo(kShares);
    ASSERT_EQ(sent.size(), kShares);
    const auto received = rig.receivedOnceClosed();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_EQ(received, sent);
    EXPECT_EQ(rig.stats->snapshot().shares.submitted, static_cast<std::int64_t>(kShares));
    if (how == FlushRig::LetGo::donationWindow) {
      EXPECT_EQ(rig.coordinator->activeRecipient(), MiningRecipient::donation);
    }
  }
}

}  // namespace
}  // namespace vantorick
