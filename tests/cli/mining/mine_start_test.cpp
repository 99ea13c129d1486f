// A start of `vantorick mine` as the operator sees it: what it is doing from launch to the first
// batch, a stop while the kernels compile, and a second start that compiles nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/mining/miner_process.hpp"
#include "test_pool.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;
using testpool::PoolOptions;
using testpool::TestPool;

using namespace e2e;  // NOLINT: the fixtures of whole runs

constexpr const char* kCompiling = "compiling kernels (device 0)";
// A first compile on a loaded two-core machine takes minutes: only a guard against a hang.
constexpr double kStartGuardSeconds = 1200;

// The /v1/status document, or null while the endpoint does not answer.
nlohmann::json status(const MinerProcess& miner) {
  const auto port = miner.apiPort();
  if (port == 0) return nullptr;
  const std::string response = httpGet(port, "/v1/status");
  const auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  const auto document = nlohmann::json::parse(response.substr(body + 4), nullptr, false);
  return document.is_discarded() ? nlohmann::json(nullptr) : document;
}

// What the start said it was doing, in the order of the operator's lines.
bool isStartActivity(const std::string& activity) {
  return activity == "starting" || activity == kCompiling || activity == "waiting for a job" ||
         (activity.starts_with("building dataset ") && activity.ends_with(" %"));
}

class MineStart : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("vantorick-start-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(std::random_device{}()));
    fs::create_directories(directory_);
    PoolOptions options;
    options.tableSize = kTableSize;
    pool_ = std::make_unique<TestPool>(options);
  }
  void TearDown() override {
    pool_.reset();
    std::error_code error;
    fs::remove_all(directory_, error);
  }

  static fs::path driverCacheDirectory() {
    if (const char* set = std::getenv("POCL_CACHE_DIR")) return set;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg)
                          : home != nullptr              ? fs::path(home) / ".cache"
                                                         : fs::temp_directory_path();
    return base / "pocl" / "kcache";
  }

  std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(pool_->port()); }
  // A run with its own cache directory (the autotune cache's, and the programs'). With PoCL's
  // own cache off every program not taken from ours is really compiled, which takes minutes.
  std::unique_ptr<MinerProcess> start(const std::string& name, const fs::path& cache,
                                      bool driverCache) {
    const fs::path run = directory_ / name;
    fs::create_directories(run);
    std::vector<std::string> environment{"XDG_CACHE_HOME=" + cache.string()};
    if (driverCache) {
      // PoCL keeps its own cache under XDG_CACHE_HOME too: point it at the usual one, so that
      // only our cache starts empty and PoCL's compiles stay as fast as in every other test.
      environment.push_back("POCL_CACHE_DIR=" + driverCacheDirectory().string());
    } else {
      environment.push_back("POCL_KERNEL_CACHE=0");
    }
    return std::make_unique<MinerProcess>(
        run, url(), std::vector<std::string>{"--stats-interval", "1"}, environment);
  }

  // Polls /v1/status until the first batch has been searched: every document before it says
  // what the miner is doing. Returns the last document.
  nlohmann::json followToFirstBatch(const MinerProcess& miner, std::vector<std::string>& seen) {
    nlohmann::json last;
    EXPECT_TRUE(eventually(
        [&] {
          const auto document = status(miner);
          if (!document.is_object()) return false;
          last = document;
          if (document.value("nonces", 0) > 0) return true;
          const auto activity = document.value("activity", std::string());
          EXPECT_TRUE(isStartActivity(activity)) << document.dump();
          if (seen.empty() || seen.back() != activity) seen.push_back(activity);
          return false;
        },
        kStartGuardSeconds));
    return last;
  }

  fs::path directory_;
  std::unique_ptr<TestPool> pool_;
};

TEST_F(MineStart, SaysWhatItDoesUntilTheFirstBatchAndASecondStartCompilesNothing) {
  const fs::path cache = directory_ / "cache";
  {
    const auto miner = start("cold", cache, true);
    ASSERT_TRUE(miner->started());
    std::vector<std::string> seen;
    const auto first = followToFirstBatch(*miner, seen);
    // The states came in the order of the start (a state may pass between two polls).
    const std::vector<std::string> order{"starting", kCompiling, "waiting for a job"};
    std::size_t next = 0;
    for (const auto& activity : seen) {
      if (activity.starts_with("building dataset")) continue;
      const auto at =
          std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), activity);
      ASSERT_NE(at, order.end()) << activity << " out of order";
      next = static_cast<std::size_t>(at - order.begin());
    }
    // Once the first batch is in, the state says the rest.
    EXPECT_FALSE(first.contains("activity")) << first.dump();
    EXPECT_GE(first.value("kernelProgramsCompiled", 0), 1);
    // The operator's lines said the same, in order.
    const std::string err = miner->err();
    const auto compiling = err.find(kCompiling);
    ASSERT_NE(compiling, std::string::npos) << err;
    EXPECT_NE(err.find("waiting for a job", compiling), std::string::npos) << err;
    EXPECT_EQ(miner->stop(SIGINT), 0) << miner->err();
  }
  ASSERT_FALSE(fs::is_empty(cache / "dev.vantorick"));
  const auto miner = start("warm", cache, true);
  ASSERT_TRUE(miner->started());
  std::vector<std::string> seen;
  const auto first = followToFirstBatch(*miner, seen);
  EXPECT_EQ(first.value("kernelProgramsCompiled", -1), 0) << first.dump();
  EXPECT_GE(first.value("kernelProgramsFromCache", 0), 1) << first.dump();
  EXPECT_EQ(miner->err().find("warning: kernel program cache"), std::string::npos) << miner->err();
  EXPECT_EQ(miner->stop(SIGINT), 0) << miner->err();
}

// A compile cannot be interrupted: the start is abandoned and the process leaves as a clean stop
// does. A cold cache makes the compile long enough to be seen; should it end between two polls,
// a fresh cache gives another try.
TEST_F(MineStart, AStopWhileTheKernelsCompileEndsTheProcess) {
  int run = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "the compile was never seen";
      const std::string name = std::to_string(++run);
      const auto miner = start("stop-" + name, directory_ / ("cache-" + name), false);
      ASSERT_TRUE(miner->started());
      std::string activity;
      ASSERT_TRUE(eventually([&] {
        const auto document = status(*miner);
        if (!document.is_object()) return false;
        activity = document.value("activity", std::string());
        return activity == kCompiling || document.value("kernelProgramsCompiled", 0) > 0;
      }));
      const bool compiling = activity == kCompiling;
      EXPECT_EQ(miner->stop(signal), 0) << miner->err();
      if (!compiling) continue;
      EXPECT_NE(miner->out().find("Stopped\n"), std::string::npos) << miner->out();
      // Nothing was mined: no session in the log.
      EXPECT_EQ(miner->count("session_started"), 0u);
      break;
    }
  }
}

}  // namespace
}  // namespace vantorick
