// The getstat server on real loopback sockets. The wire format is the one conventions.md
// describes ("The getstat monitoring format"): one JSON object per line each way.
#include "core/stats/getstat_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/stats/getstat.hpp"
#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using nlohmann::json;
using testing_support::makeStore;
using testing_support::ManualEnvironment;

// Has no line break of its own; the tests add it, since the line break is what completes a
// request.
const std::string kGetstat1 = R"({"id":0,"jsonrpc":"2.0","method":"miner_getstat1"})";

// A line client over IPv4 or IPv6 loopback; receives wait at most a hang guard.
class LineClient {
 public:
  // A failed connect is not reported here but through connected(). A receiveBuffer of 0 keeps the
  // system's default size.
  explicit LineClient(std::uint16_t port, bool ipv6 = false, int receiveBuffer = 0) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When it runs out, recv and send return -1, so a silent server fails a test instead of
    // hanging it.
    timeval guard{30, 0};  // hang guard only
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    // Has to come before connect, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~LineClient() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool send(const std::string& bytes) {
    // send may take only part of the bytes, so the loop goes on from where the last call stopped.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test program.
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // The send guard running out ends up here as well, so false can also mean that the server
      // stopped reading for 30 s.
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The server sees the end of the input, while its answers can still come back.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  // The next line without its '\n'; nothing when the connection ended first.
  std::optional<std::string> line() {
    for (;;) {
      // One recv may bring several answers. With "a\nb" pending, this call returns "a" and "b"
      // stays for the next one.
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return text;
      }
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Bytes of an unfinished line stay in pending_, where closedByServer finds them.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Does not throw: a connection that ended gives null and a line that is not JSON gives a
  // discarded value.
  json answer() {
    const auto text = line();
    return text ? json::parse(*text, nullptr, false) : json();
  }
  // The server ended the connection (closed or reset), not the receive guard running out.
  bool closedByServer() {
    // Bytes received but not yet read as a line mean the server sent more than the test expected,
    // so this does not count as a clean end.
    if (!pending_.empty()) return false;
    char byte;
    // 0 is an orderly close. A guard that ran out gives -1 with EAGAIN, which counts as still
    // open.
    const auto n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

class GetstatServerTest : public ::testing::Test {
 protected:
  // Starts a server without a token on IPv4 loopback. Tests that need other options call
  // startServer again, which replaces it.
  void SetUp() override { startServer({}); }

  void startServer(GetstatServerOptions options, const std::string& bind = "127.0.0.1:0") {
    // The old server is destroyed before the new one opens its listener. Clients have to be made
    // after this call, since port_ changes.
    server_.reset();
    options.version = "9.9.9";
    options.diagnostics = &diagnostics_;
    server_ = std::make_unique<GetstatServer>(store_, options);
    // Port 0 lets the system choose a free port, so tests can run side by side. The second
    // argument tells open whether a token is set, which it demands beyond loopback.
    server_->start(GetstatListener::open(bind, options.token.has_value()));
    // The port the system really chose, not the 0 from the bind text.
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Built by getstatResult from the current snapshot, so these comparisons check that the server
  // delivers the store's figures and not how the figures are formatted.
  json expectedResult() const { return getstatResult(store_->snapshot(), "9.9.9"); }

  // Waits until the server's counter reaches the value (hang guard only).
  static bool waitFor(const std::function<bool()>& condition) {
    // Returns false at the deadline and leaves the verdict to the caller. The server's own thread
    // changes the counters, so their values can lag behind what a client has seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The order of these members matters: store_ is built from clock_, and since destruction runs
  // backwards, server_ goes before the stream and the store it uses.
  ManualEnvironment clock_;
  std::shared_ptr<StatisticsStore> store_ = makeStore(clock_, MinerMode::mining);
  std::ostringstream diagnostics_;
  std::unique_ptr<GetstatServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(GetstatServerTest, AnswersEachLineOnOneConnection) {
  // Figures other than the defaults, so that an answer from an empty snapshot would not pass.
  store_->update([](MinerSnapshot& s) {
    s.hashrate = 2'000'000;
    s.shares.accepted = 5;
    s.poolHost = "127.0.0.1:3333";
    DeviceFigures device;
    device.hashrate = 2'000'000;
    device.temperatureCelsius = 55;
    s.devices = {device};
  });
  LineClient client(port_);
  ASSERT_TRUE(client.connected());
  // Both methods in one write, then one more after the answers: the connection stays open.
  ASSERT_TRUE(client.send(kGetstat1 + "\n" +
                          R"({"id":1,"jsonrpc":"2.0","method":"miner_getstat2"})" + "\r\n"));
  const json first = client.answer();
  // Answers come in the order of the requests, and the "\r" before the line break does no harm.
  const json second = client.answer();
  // Compares the whole object, so an extra key in the answer fails too.
  EXPECT_EQ(first, (json{{"id", 0}, {"jsonrpc", "2.0"}, {"result", expectedResult()}}));
  EXPECT_EQ(second, (json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", expectedResult()}}));
  // The store's own figures, as the snapshot has them (its rates are its own to compute).
  EXPECT_TRUE(first["result"][2].get<std::string>().ends_with(";5;0")) << first;
  // The pool address set above.
  EXPECT_EQ(first["result"][7], "127.0.0.1:3333");
  ASSERT_TRUE(client.send("\n" + kGetstat1 + "\n"));  // a blank line gets no answer
  EXPECT_EQ(client.answer()["result"], expectedResult());
  // Two requests in the first write and one in the second; the blank line is not counted.
  EXPECT_EQ(server_->linesAnswered(), 3u);
}

TEST_F(GetstatServerTest, BadLinesGetErrorsAndTheConnectionGoesOn) {
  // The codes are those of JSON-RPC 2.0: -32601 for an unknown method, -32700 for text that is not
  // JSON and -32600 for JSON that is not a proper request, here one without a method.
  const std::vector<std::pair<std::string, int>> cases{
      {R"({"id":4,"jsonrpc":"2.0","method":"miner_unknown"})", -32601},
      {R"({"id":5,"jsonrpc":"2.0","method":"miner_restart"})", -32601},  // control: not served
      {R"({"id":6,"jsonrpc":"2.0","method":"control_gpu","params":["0","0"]})", -32601},
      {"garbage \x01\xff", -32700},
      {R"({"id":7})", -32600},
  };
  // One client for the whole list, so the good request after each bad line shows that the same
  // connection survived.
  LineClient client(port_);
  for (const auto& [line, code] : cases) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(client.send(line + "\n"));
    const json answer = client.answer();
    EXPECT_EQ(answer["error"]["code"], code);
    EXPECT_FALSE(answer.contains("result"));
    ASSERT_TRUE(client.send(kGetstat1 + "\n"));
    EXPECT_EQ(client.answer()["result"], expectedResult());
  }
}

TEST_F(GetstatServerTest, AnOverlongLineGetsAnErrorAndTheConnectionCloses) {
  for (const bool withNewline : {false, true}) {
    SCOPED_TRACE(withNewline ? "a 1 MiB line" : "1 MiB without a line break");
    LineClient client(port_);
    // 1,048,576 bytes without a break. The limit has to apply while the line is still arriving,
    // because in the first round its end never comes.
    std::string line(1 << 20, 'a');
    if (withNewline) line += '\n';
    // The server reads and drops what follows its answer, so the whole send goes through.
    EXPECT_TRUE(client.send(line));
    const json answer = client.answer();
    EXPECT_EQ(answer["error"]["code"], -32001);
    // The line is refused for its length, so there is no id to echo.
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_TRUE(client.closedByServer());
  }
  // A new connection shows that only the offending client was cut off.
  LineClient after(port_);
  ASSERT_TRUE(after.send(kGetstat1 + "\n"));
  EXPECT_EQ(after.answer()["result"], expectedResult());
}

// A client that sends requests and never reads its answers is closed once they pile up; the
// queue serves another client all the while.
TEST_F(GetstatServerTest, AClientThatNeverReadsDoesNotBlockOthers) {
  GetstatServerOptions options;
  // A small limit, so unread answers pass it soon.
  options.writeQueueLimit = 16 * 1024;
  startServer(options);
  // The 4096-byte receive buffer fills quickly, and further answers then pile up on the server's
  // side.
  LineClient stuck(port_, false, 4096);
  ASSERT_TRUE(stuck.connected());
  std::atomic<bool> refused = false;
  // send blocks once the buffers are full, so the flood needs its own thread while the test talks
  // to the other client.
  std::thread flood([&] {
    std::string batch;
    // A request is 50 bytes plus the line break, so a batch is 51,000 bytes and 4000 batches are
    // 204 MB.
    for (int i = 0; i < 1000; ++i) batch += kGetstat1 + "\n";
    // Bounded: 4000 batches (200 MB) are far more than any socket buffers hold.
    for (int i = 0; i < 4000 && !refused; ++i) {
      if (!stuck.send(batch)) refused = true;
    }
  });
  LineClient other(port_);
  ASSERT_TRUE(other.send(kGetstat1 + "\n"));
  EXPECT_EQ(other.answer()["result"], expectedResult());
  // The close happens on the server's side at a time the test cannot know, so it is polled for.
  EXPECT_TRUE(waitFor([&] { return server_->slowClientsClosed() == 1; }));
  flood.join();
  EXPECT_TRUE(refused);
  // The second client's connection has outlived the closing of the first.
  ASSERT_TRUE(other.send(kGetstat1 + "\n"));
  EXPECT_EQ(other.answer()["result"], expectedResult());
  EXPECT_EQ(server_->slowClientsClosed(), 1u);
}

TEST_F(GetstatServerTest, TokenIsCheckedOnEveryRequest) {
  GetstatServerOptions options;
  options.token = "s3cret-token";
  startServer(options);
  struct Case {
    std::string name;
    std::string request;
    bool answered;
  };
  // The refused tokens differ in the case of the last letter, are cut short, empty or absent. The
  // last case shows that the token comes before the method: it gets the same refusal and not
  // -32601, so nobody learns which methods exist.
  const std::vector<Case> cases{
      {"right", R"({"id":1,"jsonrpc":"2.0","method":"miner_getstat1","psw":"s3cret-token"})", true},
      {"wrong", R"({"id":2,"jsonrpc":"2.0","method":"miner_getstat1","psw":"s3cret-tokeN"})",
       false},
      {"prefix", R"({"id":3,"jsonrpc":"2.0","method":"miner_getstat1","psw":"s3cret"})", false},
      {"empty", R"({"id":4,"jsonrpc":"2.0","method":"miner_getstat1","psw":""})", false},
      {"missing", R"({"id":5,"jsonrpc":"2.0","method":"miner_getstat1"})", false},
      {"unknown method, no password", R"({"id":6,"method":"miner_restart"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, because a refusal ends the connection.
    LineClient client(port_);
    ASSERT_TRUE(client.send(c.request + "\n"));
    const json answer = client.answer();
    // The id comes back even with a refusal.
    const auto id = json::parse(c.request)["id"];
    EXPECT_EQ(answer["id"], id);
    if (c.answered) {
      EXPECT_EQ(answer["result"], expectedResult());
      // The same connection again, with the token sent a second time.
      ASSERT_TRUE(client.send(c.request + "\n"));
      EXPECT_EQ(client.answer()["result"], expectedResult());
    } else {
      // No detail: the same error, whatever was wrong, and the connection ends.
      EXPECT_EQ(answer["error"], (json{{"code", -32000}, {"message", "Unauthorized"}}));
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

// Wrong tokens from one address use up its budget: then even the right one is refused, at
// once and without an answer, while other addresses are served.
TEST_F(GetstatServerTest, AnAddressThatKeepsGuessingIsLockedOut) {
  GetstatServerOptions options;
  options.token = "right";
  options.tokenFailureBudget = 3;
  startServer(options, "[::]:0");
  const std::string wrong = R"({"id":1,"method":"miner_getstat1","psw":"wrong"})";
  const std::string right = R"({"id":1,"method":"miner_getstat1","psw":"right"})";
  // Each guess uses its own connection, so the count has to be kept for the address and survive a
  // reconnect.
  for (int guess = 0; guess < 3; ++guess) {
    LineClient client(port_);
    ASSERT_TRUE(client.send(wrong + "\n"));
    // The third wrong token still gets its error; the lockout begins with the next connection.
    EXPECT_EQ(client.answer()["error"]["code"], -32000);
  }
  LineClient refused(port_);
  // The result is ignored, because the server may have closed the connection before or after the
  // bytes went out.
  refused.send(right + "\n");
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_EQ(server_->lockedOutConnections(), 1u);
  LineClient otherAddress(port_, true);  // ::1 is another address than 127.0.0.1
  ASSERT_TRUE(otherAddress.send(right + "\n"));
  EXPECT_EQ(otherAddress.answer()["result"], expectedResult());
}

TEST_F(GetstatServerTest, ServesOnIPv6AndEveryAddressWithAToken) {
  GetstatServerOptions options;
  // Without a token only a loopback address can be opened, and ::1 is one.
  startServer(options, "[::1]:0");
  LineClient six(port_, true);
  ASSERT_TRUE(six.connected());
  ASSERT_TRUE(six.send(kGetstat1 + "\n"));
  EXPECT_EQ(six.answer()["result"], expectedResult());

  options.token = "t";
  startServer(options, "0.0.0.0:0");
  LineClient four(port_);
  // The request leaves out "jsonrpc" and is served all the same.
  ASSERT_TRUE(four.send(R"({"id":0,"method":"miner_getstat1","psw":"t"})"
                        "\n"));
  EXPECT_EQ(four.answer()["result"], expectedResult());
}

TEST_F(GetstatServerTest, AHalfClosedClientStillGetsItsAnswers) {
  LineClient client(port_);
  ASSERT_TRUE(client.send(kGetstat1 + "\n" + kGetstat1 + "\n"));
  // The server must not take the end of the input for the end of the connection: it sends both
  // answers and closes after them.
  client.halfClose();
  EXPECT_EQ(client.answer()["result"], expectedResult());
  EXPECT_EQ(client.answer()["result"], expectedResult());
  EXPECT_TRUE(client.closedByServer());
}

// At the cap, the oldest idle connection makes room for a new monitor.
TEST_F(GetstatServerTest, TheOldestIdleConnectionMakesRoomAtTheCap) {
  GetstatServerOptions options;
  options.maximumConnections = 2;
  startServer(options);
  LineClient oldest(port_);
  // connect can return before the server has accepted the connection. Waiting for each count in
  // turn fixes which one is the oldest.
  ASSERT_TRUE(waitFor([&] { return server_->openConnections() == 1; }));
  LineClient second(port_);
  ASSERT_TRUE(waitFor([&] { return server_->openConnections() == 2; }));
  // The third connection with a cap of 2, so an idle one has to go.
  LineClient newest(port_);
  ASSERT_TRUE(newest.send(kGetstat1 + "\n"));
  EXPECT_EQ(newest.answer()["result"], expectedResult());
  EXPECT_TRUE(oldest.closedByServer());
  // The second connection was idle too, but only the oldest was given up.
  ASSERT_TRUE(second.send(kGetstat1 + "\n"));
  EXPECT_EQ(second.answer()["result"], expectedResult());
}

TEST(GetstatBind, AddressesAndTheirChecks) {
  struct Case {
    std::string bind;
    bool valid;
    bool loopback;
    std::uint16_t port;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:4079", true, true, 4079},
      {"127.0.0.2:1", true, true, 1},
      {"localhost:0", true, true, 0},
      {"[::1]:65535", true, true, 65535},
      {"0.0.0.0:4079", true, false, 4079},
      {"[::]:4079", true, false, 4079},
      {"192.0.2.7:4079", true, false, 4079},
      {"::1:4079", false, false, 0},
      {"[::1]4079", false, false, 0},
      {"[127.0.0.1]:1", false, false, 0},
      {"127.0.0.1", false, false, 0},
      {"127.0.0.1:", false, false, 0},
      {"127.0.0.1:65536", false, false, 0},
      {"127.0.0.1:-1", false, false, 0},
      {":4079", false, false, 0},
      {"pool.example:4079", false, false, 0},
      {"1.2.3.4.5:1", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    // In the invalid cases the loopback and port columns are placeholders that are not compared.
    if (!c.valid) {
      EXPECT_THROW(parseGetstatBind(c.bind), GetstatBindError);
      continue;
    }
    const auto parsed = parseGetstatBind(c.bind);
    EXPECT_EQ(parsed.loopback, c.loopback);
    EXPECT_EQ(parsed.port, c.port);
  }
}

TEST(GetstatBind, BeyondLoopbackNeedsAToken) {
  for (const std::string bind : {"0.0.0.0:0", "[::]:0"}) {
    try {
      GetstatListener::open(bind, false);
      // Reached only when open did not throw.
      ADD_FAILURE() << bind << " opened without a token";
    } catch (const GetstatBindError& error) {
      EXPECT_EQ(error.kind(), GetstatBindError::Kind::tokenNeeded);
      // The message has to name the variable, so that the user learns what to set.
      EXPECT_NE(std::string(error.what()).find("VANTORICK_API_TOKEN"), std::string::npos);
    }
    // The same address opens once a token is said to be set, so the missing token was the sole
    // obstacle.
    EXPECT_NE(GetstatListener::open(bind, true).port(), 0);
  }
}

TEST(GetstatBind, ABusyPortIsAnEnvironmentError) {
  // Holds the port until the end of the test.
  const auto first = GetstatListener::open("127.0.0.1:0", false);
  const std::string bind = "127.0.0.1:" + std::to_string(first.port());
  try {
    GetstatListener::open(bind, false);
    ADD_FAILURE() << "a busy port opened";
  } catch (const GetstatListenError& error) {
    // A taken port is reported as GetstatListenError with the system's code, unlike a bad address,
    // which throws GetstatBindError. Any other type would leave this test uncaught and fail it.
    EXPECT_EQ(error.code(), std::errc::address_in_use);
    // Position 0 means that the message starts with this text, the address included.
    EXPECT_EQ(std::string(error.what()).find("Getstat API cannot listen on " + bind), 0u);
  }
}

}  // namespace
}  // namespace vantorick
