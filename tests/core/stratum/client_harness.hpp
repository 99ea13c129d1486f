// Shared pieces of the pool client tests: an event log to wait on, a client against a test
// pool, and a test certificate authority for TLS.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pow/autolykos.hpp"
#include "core/stratum/stratum_client.hpp"
#include "core/stratum/test_certificates.hpp"
#include "test_pool.hpp"

namespace vantorick {

using testpool::Misbehaviour;
using testpool::PoolOptions;
using testpool::TestPool;

inline constexpr const char* kUser = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA.rig";
inline constexpr const char* kPassword = "s3cret-pool-password";
inline constexpr double kWait = 10.0;

// Every event a client raised, in order, for the test thread to wait on.
class EventLog {
 public:
  void add(const StratumEventValue& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }

  template <typename T>
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    std::vector<T> found;
    for (const auto& e : events_) {
      if (const auto* v = std::get_if<T>(&e)) found.push_back(*v);
    }
    return found;
  }

  // Waits for the n-th event of type T (1-based) and returns it.
  template <typename T>
  std::optional<T> waitFor(std::size_t n = 1, double seconds = kWait) const {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      std::size_t count = 0;
      for (const auto& e : events_) {
        if (const auto* v = std::get_if<T>(&e); v && ++count == n) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until the predicate holds for the events so far.
  bool waitUntil(const std::function<bool(const std::vector<StratumEventValue>&)>& predicate,
                 double seconds = kWait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return predicate(events_); });
  }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (const auto* d = std::get_if<StratumEvent::Disconnected>(&e)) out.push_back(d->reason);
      if (const auto* p = std::get_if<StratumEvent::ProtocolError>(&e)) out.push_back(p->text);
      if (const auto* s = std::get_if<StratumEvent::ShareResult>(&e)) {
        out.push_back(s->message.value_or(""));
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<StratumEventValue> events_;
};

// A handler that records into a log it shares: a queued item may outlive the test's
// reference to the client by the time it takes to return.
inline ErgoStratumClient::Handler recordInto(const std::shared_ptr<EventLog>& log) {
  return [log](const StratumEventValue& e) { log->add(e); };
}

struct Harness {
  std::unique_ptr<TestPool> pool;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  EventLog& log = *events;
  std::shared_ptr<ErgoStratumClient> client;

  explicit Harness(PoolOptions options, const std::string& scheme = "stratum+tcp",
                   const std::string& host = "127.0.0.1", StratumClientOptions clientOptions = {}) {
    pool = std::make_unique<TestPool>(std::move(options));
    client = ErgoStratumClient::create(scheme + "://" + host + ":" + std::to_string(pool->port()),
                                       kUser, kPassword, recordInto(events), clientOptions);
    client->connect();
  }
  ~Harness() {
    client.reset();
    pool.reset();
  }
};

inline PoolOptions smallTable(UInt256 target = UInt256::max()) {
  PoolOptions options;
  options.tableSize = 4096;
  options.target = target;
  return options;
}

// A nonce inside the job's extranonce1 whose hit is below (or not below) the target.
inline std::uint64_t findNonce(const ErgoStratumJob& job, const TestPool::Job& poolJob, bool below,
                               std::uint64_t start = 0) {
  std::uint64_t prefix = 0;
  for (auto b : job.extraNoncePrefix) prefix = prefix << 8 | b;
  const int shift = 8 * static_cast<int>(job.extraNonce2Size);
  for (std::uint64_t k = start;; ++k) {
    const std::uint64_t nonce = shift == 64 ? k : (prefix << shift) | k;
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    const auto hit = AutolykosV2::hit(poolJob.message, bytes, poolJob.height, poolJob.tableSize);
    if ((hit < poolJob.target) == below) return nonce;
  }
}

// TLS with a test CA made here and trusted through SSL_CERT_FILE.
class TlsTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    directory_ =
        std::filesystem::temp_directory_path() / ("vantorick-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    ASSERT_TRUE(testing_support::makeTestCertificates(directory_, true, true));
    setenv("SSL_CERT_FILE", (directory_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(directory_);
  }
  static PoolOptions tlsOptions(const std::string& name) {
    auto options = smallTable();
    options.certificateFile = (directory_ / (name + ".pem")).string();
    options.privateKeyFile = (directory_ / (name + ".key")).string();
    return options;
  }
  static inline std::filesystem::path directory_;
};

}  // namespace vantorick

namespace vantorick {

// submit runs on the client's queue: each refusal proves that everything queued before it,
// and everything that work queued in turn, has run.
inline void drainQueue(ErgoStratumClient& client, int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    try {
      client.submit(ErgoStratumJob{}, 0);
      ADD_FAILURE() << "a job of generation 0 was submitted";
    } catch (const StratumError& error) {
      EXPECT_EQ(error.kind(), StratumError::Kind::notReady);
    }
  }
}

// A TCP listener that never accepts and whose queue is full: the kernel drops further
// connection requests without an answer, as a dead or filtered address does.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Checks a condition nothing notifies about (kernel state) until it holds, at most `seconds`.
bool pollUntil(const std::function<bool()>& condition, double seconds = kWait);

// Connections from here to 127.0.0.1:port still waiting for the answer to their first packet.
std::size_t pendingConnects(std::uint16_t port);

// Runs the current test again in a child process with private network and mount namespaces
// (loopback up, the given hosts file in place of /etc/hosts) and reports its result. Returns
// true in that child, where the test goes on; false in the parent, which then returns.
bool inPrivateNamespaces(const std::string& hosts = "");

}  // namespace vantorick
