// The test pool is run by people too: it checks its options and guards itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include "core/stratum/client_harness.hpp"

namespace vantorick {
namespace {

// Runs the pool program with the arguments; gives its exit status and first line of errors.
std::pair<int, std::string> runPool(const std::vector<std::string>& arguments) {
  int errors[2];
  if (pipe(errors) != 0) return {-1, "pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, errors[0]);
  std::vector<std::string> all{VANTORICK_TESTPOOL};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, VANTORICK_TESTPOOL, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(errors[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(errors[0]);
  if (spawned != 0) return {-1, "spawn"};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.substr(0, output.find('\n'))};
}

TEST(TestPoolProgramTest, OptionsOutsideTheirRangeAreRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port", "70000"}, "error: --port must be a whole number in 0...65535"},
      {{"--port", "-1"}, "error: --port must be a whole number in 0...65535"},
      {{"--port", "12x"}, "error: --port must be a whole number in 0...65535"},
      {{"--height", "4294967296"}, "error: --height must be a whole number in 0...4294967295"},
      {{"--table-size", "-5"}, "error: --table-size must be a whole number in 1...4294967295"},
      {{"--table-size", "0"}, "error: --table-size must be a whole number in 1...4294967295"},
      {{"--extranonce1-size", "9"}, "error: --extranonce1-size must be a whole number in 0...8"},
      {{"--job-interval", "-1"},
       "error: --job-interval must be a whole number in 0...86400 seconds"},
      {{"--version", ""}, "error: --version must not be empty"},
      {{"--target", "0x10"}, "error: --target must be a decimal number below 2^256"},
      {{"--misbehave", "loud"}, "error: unknown misbehaviour loud"},
      {{"--cert", "a.pem"}, "error: --cert and --key go together"},
      {{"--port"}, "error: --port needs a value"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto [status, line] = runPool(arguments);
    EXPECT_EQ(status, 2) << message;
    EXPECT_EQ(line, message);
  }
}

// A raw connection to the pool, with a receive time-out as the hang guard.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval guard{static_cast<time_t>(kWait), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (ssl_) SSL_free(ssl_);
    if (tls_) SSL_CTX_free(tls_);
    close(fd_);
  }
  bool connected() const { return connected_; }

  bool sendAll(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ssl_ ? SSL_write(ssl_, bytes.data() + at, static_cast<int>(bytes.size() - at))
                          : ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One line, or nothing when the peer closed, failed or the guard ran out.
  std::optional<std::string> readLine() {
    for (;;) {
      if (const auto end = input_.find('\n'); end != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      const auto n =
          ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      input_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // True when the peer closed the connection (as opposed to the guard running out).
  bool closedByPeer() {
    char buffer[4096];
    for (;;) {
      const auto n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // TLS from here on, verified against the test authority.
  bool startTls() {
    // OpenSSL writes with write(): a pool that closed must fail the test, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(tls_);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(tls_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    return SSL_connect(ssl_) == 1;
  }

 private:
  int fd_;
  bool connected_ = false;
  SSL_CTX* tls_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string input_;
};

TEST(TestPoolTest, ClosedSessionsAreDropped) {
  TestPool pool(smallTable());
  for (int round = 1; round <= 3; ++round) {
    const auto log = std::make_shared<EventLog>();
    auto client =
        ErgoStratumClient::create("stratum+tcp://127.0.0.1:" + std::to_string(pool.port()), kUser,
                                  kPassword, recordInto(log));
    client->connect();
    ASSERT_TRUE(log->waitFor<StratumEvent::Job>());
    EXPECT_EQ(pool.statistics().openSessions, 1u);
    client.reset();
    EXPECT_TRUE(pool.waitFor(
        [round](const auto& s) {
          return s.connections == static_cast<std::size_t>(round) && s.openSessions == 0;
        },
        kWait))
        << "round " << round << ": " << pool.statistics().openSessions << " sessions kept";
  }
}

TEST(TestPoolTest, AnOverlongLineEndsTheSession) {
  TestPool pool(smallTable());
  RawConnection raw(pool.port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.sendAll(R"({"id":1,"method":"mining.subscribe","params":[]})"
                          "\n"));
  ASSERT_TRUE(raw.readLine());
  raw.sendAll(std::string(TestPool::maximumLineBytes + 1, 'x'));
  EXPECT_TRUE(raw.closedByPeer());
  EXPECT_TRUE(pool.waitFor([](const auto& s) { return s.openSessions == 0; }, kWait));
}

// A stopped pool leaves its side of each session behind (FIN_WAIT2, then TIME_WAIT) for about a
// minute; a pool started again on the same port must not fail on them.
TEST(TestPoolTest, RestartsOnTheSamePortAtOnce) {
  auto options = smallTable();
  auto pool = std::make_unique<TestPool>(options);
  const std::uint16_t port = pool->port();
  RawConnection earlier(port);
  ASSERT_TRUE(earlier.connected());
  ASSERT_TRUE(earlier.sendAll(R"({"id":1,"method":"mining.subscribe","params":[]})"
                              "\n"));
  ASSERT_TRUE(earlier.readLine());
  pool.reset();  // the pool closes first, while the client still holds its end
  EXPECT_TRUE(earlier.closedByPeer());
  options.port = port;
  ASSERT_NO_THROW(pool = std::make_unique<TestPool>(options));
  EXPECT_EQ(pool->port(), port);
  RawConnection later(port);
  ASSERT_TRUE(later.connected());
  ASSERT_TRUE(later.sendAll(R"({"id":1,"method":"mining.subscribe","params":[]})"
                            "\n"));
  EXPECT_TRUE(later.readLine());
}

using TestPoolTlsTest = TlsTest;

// Bytes sent to a session still in its TLS handshake wait for the handshake to end.
TEST_F(TestPoolTlsTest, RawBytesWaitForTheTlsHandshake) {
  TestPool pool(tlsOptions("server"));
  RawConnection raw(pool.port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(pool.waitFor([](const auto& s) { return s.openSessions == 1; }, kWait));
  const std::string early = R"({"id":null,"method":"client.show_message","params":["early"]})";
  pool.sendRaw(early + "\n");
  pool.sync();
  ASSERT_TRUE(raw.startTls()) << ERR_error_string(ERR_get_error(), nullptr);
  EXPECT_EQ(raw.readLine(), early);
  // The session reads on as usual.
  ASSERT_TRUE(raw.sendAll(R"({"id":1,"method":"mining.subscribe","params":[]})"
                          "\n"));
  const auto reply = raw.readLine();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("id":1)"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace vantorick
