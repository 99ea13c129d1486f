/*
 * Checks who may use the statistics server and its control commands, by sending raw HTTP requests
 * over loopback sockets and comparing the answers. The fixture's start() brings up a server on a
 * port the system picks, with a hand-driven clock and a control that records its calls; requests
 * can be sent only after it, as it sets the port. Failed attempts are counted per client address,
 * so tests that provoke many refusals send them from different loopback addresses. The last tests
 * cover which bind addresses need a token and how they are parsed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include "core/stats/api_access.hpp"
#include "core/stats/http_server.hpp"
#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using testing_support::makeStore;
using testing_support::ManualEnvironment;
using namespace std::chrono_literals;

const std::string kToken = "t0ken-For_The.Rig";

// One request over a real socket from `source` (a loopback address of IPv4 or IPv6) to `host`.
std::string roundTrip(std::uint16_t port, const std::string& request,
                      const std::string& source = "127.0.0.1", const std::string& host = "") {
  // A colon occurs only in IPv6 text, so the source alone picks the family; `host` has to be of
  // the same one.
  const bool v6 = source.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval guard{30, 0};  // hang guard only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // Large enough for either family. Zeroed, so the source port is 0 and the system picks a free
  // one.
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(from);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &a.sin6_addr);
    auto& b = reinterpret_cast<sockaddr_in6&>(to);
    b.sin6_family = AF_INET6;
    // Port numbers go over the socket API in network byte order.
    b.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.empty() ? "::1" : host.c_str(), &b.sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(from);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    auto& b = reinterpret_cast<sockaddr_in&>(to);
    b.sin_family = AF_INET;
    b.sin_port = htons(port);
    ::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &b.sin_addr);
    length = sizeof(sockaddr_in);
  }
  std::string response;
  // Binding before connecting fixes the address the server sees as its peer, which the failure
  // budget and the recorded calls depend on. MSG_NOSIGNAL keeps an early close by the server from
  // ending the test process with SIGPIPE.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reads until the server closes the connection, so an answer without a close would hold each
    // call until the 30 s timeout.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      response.append(buffer, static_cast<std::size_t>(n));
    }
  } else {
    // The system's error text becomes the result, so a failed comparison shows it; the IPv6 test
    // also searches it.
    response = std::string("no connection: ") + std::strerror(errno);
  }
  ::close(fd);
  return response;
}

// Without a line end find() gives npos and the whole text is returned, so a "no connection"
// message stays visible.
std::string statusOf(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
  const auto split = response.find("\r\n\r\n");
  // The check is needed: npos + 4 wraps around to 3, and a text without a head would lose its
  // first three characters instead of giving an empty body.
  return split == std::string::npos ? "" : response.substr(split + 4);
}

// nullopt leaves the header out altogether. A value is sent as it is, scheme included, so tests
// can send a wrong scheme or none.
std::string getRequest(const std::string& target, const std::optional<std::string>& authorization) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: rig\r\n";
  if (authorization) request += "Authorization: " + *authorization + "\r\n";
  return request + "\r\n";
}

// Content-Length is the body's real size, 0 for an empty one; requests with a false or missing
// length are written out by hand in the tests.
std::string postRequest(const std::string& target, const std::optional<std::string>& authorization,
                        const std::string& body) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: rig\r\n";
  if (authorization) request += "Authorization: " + *authorization + "\r\n";
  return request +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Records every command it is given and answers with a fixed outcome.
class RecordingControl : public MinerControl {
 public:
  // No device means all of them, recorded as "pause all from" and the peer.
  ControlOutcome pause(std::optional<std::int64_t> device, const std::string& peer) override {
    return record("pause " + deviceText(device), peer);
  }
  ControlOutcome resume(std::optional<std::int64_t> device, const std::string& peer) override {
    return record("resume " + deviceText(device), peer);
  }
  ControlOutcome switchPool(std::size_t position, bool stay, const std::string& peer) override {
    // Only a true `stay` leaves a mark, so an explicit false is recorded just like a missing one.
    return record("pool " + std::to_string(position) + (stay ? " stay" : ""), peer);
  }
  ControlOutcome stop(const std::string& peer) override { return record("stop", peer); }

  std::vector<std::string> calls() const {
    // The server answers while the test thread waits in recv(), so calls are recorded on another
    // thread. The lock and the returned copy keep reading apart from writing.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The body is 12 bytes with its newline, the Content-Length the tests expect. A test replaces
  // the outcome only between requests.
  ControlOutcome outcome{200, "{\"ok\":true}\n"};

 private:
  static std::string deviceText(std::optional<std::int64_t> device) {
    return device ? std::to_string(*device) : "all";
  }
  ControlOutcome record(const std::string& call, const std::string& peer) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call + " from " + peer);
    return outcome;
  }
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class APIAccessTest : public ::testing::Test {
 protected:
  // Builds and starts the server under test. Port 0 in the default bind lets the system choose, so
  // parallel runs do not collide.
  void start(std::optional<std::string> token, const std::string& bind = "127.0.0.1:0") {
    StatisticsHTTPServerOptions options;
    options.token = std::move(token);
    // Set with or without a token, so a "control is disabled" answer comes from the missing token,
    // not from a missing control.
    options.control = control_;
    options.diagnostics = &diagnostics_;
    // The failure window runs on this clock, which stands still until a test moves it, so waiting
    // times can be compared exactly.
    options.now = [this] { return AuthFailureBudget::Clock::time_point(now_.load()); };
    server_ = std::make_unique<StatisticsHTTPServer>(store_, options);
    server_->start(bind);
    // The real port is known only once the server listens.
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  ManualEnvironment clock_;
  std::shared_ptr<StatisticsStore> store_ = makeStore(clock_);
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
  std::ostringstream diagnostics_;
  // Atomic because the test moves it while the server's side reads it through options.now.
  std::atomic<AuthFailureBudget::Clock::duration> now_{AuthFailureBudget::Clock::duration{}};
  // Declared after the stream, the clock value and the store it uses: members are destroyed in
  // reverse order, so the server goes first.
  std::unique_ptr<StatisticsHTTPServer> server_;
  std::uint16_t port_ = 0;
};

// The unknown path belongs here: it must be refused like the others before it may answer 404.
const std::vector<std::string> kDataRoutes = {"/v1/status", "/v1/devices", "/v1/history",
                                              "/metrics",   "/mmpos",      "/nowhere"};

// With a token, every route but the probe and the page's files needs it, whatever the peer.
TEST_F(APIAccessTest, EveryRouteNeedsTheTokenButTheProbeAndThePage) {
  start(kToken);
  const std::string right = "Bearer " + kToken;
  // No header, a wrong token, the right one with a character added, the right one under another
  // scheme, and the right one without a scheme. Only the exact token after "Bearer " may pass.
  const std::optional<std::string> wrong[] = {std::nullopt, "Bearer nope", "Bearer " + kToken + "x",
                                              "Basic " + kToken, kToken};
  // Ends at 30, six routes times five wrong values, and is also the last part of the source
  // address. From one address the sixth refusal would already be a 429.
  std::size_t refused = 0;
  for (const auto& route : kDataRoutes) {
    for (const auto& authorization : wrong) {
      // Each refusal from its own loopback address, so that no budget runs out here.
      const std::string source = "127.0.1." + std::to_string(++refused);
      const std::string response = roundTrip(port_, getRequest(route, authorization), source);
      EXPECT_EQ(response,
                "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nWWW-Authenticate: "
                "Bearer\r\nContent-Length: 13\r\nConnection: close\r\n\r\nunauthorized\n")
          << route << " " << authorization.value_or("(none)");
    }
    // With the right token the unknown path shows its real answer.
    const std::string expected = route == "/nowhere" ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
    EXPECT_EQ(statusOf(roundTrip(port_, getRequest(route, right))), expected) << route;
  }
  // Requests with the right token must not have been counted.
  EXPECT_EQ(server_->unauthorizedRequests(), refused);
  for (const std::string route : {"/healthz", "/", "/index.html", "/dashboard.js"}) {
    EXPECT_EQ(statusOf(roundTrip(port_, getRequest(route, std::nullopt))), "HTTP/1.1 200 OK")
        << route;
  }
  // Unchanged after the open routes: a missing token is no failure where none is needed.
  EXPECT_EQ(server_->unauthorizedRequests(), refused);
  // The token must not leak into the log.
  EXPECT_EQ(diagnostics_.str().find(kToken), std::string::npos);
}

TEST_F(APIAccessTest, WithoutATokenLoopbackIsOpenAndControlIsDisabled) {
  start(std::nullopt);
  for (const auto& route : kDataRoutes) {
    // Only the 401 is ruled out, since /nowhere answers 404 here.
    EXPECT_NE(statusOf(roundTrip(port_, getRequest(route, std::nullopt))),
              "HTTP/1.1 401 Unauthorized");
  }
  // An action that does not exist gets the same 403, so the disabled state is decided before the
  // action is looked up; with a token an unknown action is a 404.
  for (const std::string action : {"pause", "resume", "pool", "stop", "unknown"}) {
    for (const auto& authorization :
         std::vector<std::optional<std::string>>{std::nullopt, "Bearer x"}) {
      const std::string response =
          roundTrip(port_, postRequest("/v1/control/" + action, authorization, "{}"));
      EXPECT_EQ(statusOf(response), "HTTP/1.1 403 Forbidden") << action;
      EXPECT_EQ(bodyOf(response), "control is disabled\n") << action;
    }
  }
  EXPECT_TRUE(control_->calls().empty());
}

// Five failures from one address, then 429 for it, even with the right token, until the window
// has passed; another address is answered all along.
TEST_F(APIAccessTest, RepeatedFailuresFromOneAddressAreRefusedWithoutHurtingOthers) {
  start(kToken);
  const std::string right = "Bearer " + kToken;
  for (int i = 0; i < 5; ++i) {
    // Moves the clock before each attempt, so the five failures fall on seconds 1 to 5.
    now_.store(now_.load() + 1s);
    EXPECT_EQ(
        statusOf(roundTrip(port_, getRequest("/metrics", "Bearer guess" + std::to_string(i)))),
        "HTTP/1.1 401 Unauthorized")
        << i;
  }
  const std::string throttled = roundTrip(port_, getRequest("/metrics", right));
  // The clock stands at 5 s and the oldest failure is from 1 s, so a window of 60 s leaves 1 + 60
  // - 5 = 56 s to wait.
  EXPECT_EQ(throttled,
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nRetry-After: "
            "56\r\nContent-Length: 25\r\nConnection: close\r\n\r\ntoo many failed attempts\n");
  // The budget is shared by all protected routes: failures on /metrics also block control
  // commands.
  EXPECT_EQ(statusOf(roundTrip(port_, postRequest("/v1/control/stop", right, ""))),
            "HTTP/1.1 429 Too Many Requests");
  // The probe needs no token and keeps answering even for a blocked address.
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/healthz", std::nullopt))), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/metrics", right), "127.0.0.2")),
            "HTTP/1.1 200 OK");
  // A failure from the other address is an ordinary 401, counted in a budget of its own.
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/metrics", std::nullopt), "127.0.0.2")),
            "HTTP/1.1 401 Unauthorized");
  // The /metrics and the stop request; the probe was answered and does not count.
  EXPECT_EQ(server_->throttledRequests(), 2u);
  EXPECT_TRUE(control_->calls().empty());
  // The oldest failure leaves the window: one more try.
  now_.store(now_.load() + 56s);
  // At 61 s the failure from second 1 has left the window and four remain, one below the limit.
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/metrics", right))), "HTTP/1.1 200 OK");
}

// A row has either a call or a reason. The reason is written without the newline the server adds
// to its answer.
struct ControlCase {
  std::string action;
  std::string body;
  std::string call;  // what the control was asked; empty: refused with `reason`
  std::string reason;
};

// An empty body counts as {}, but unknown keys are refused rather than ignored, so a misspelt
// "devices" cannot turn into a command for all devices. Types are strict: 1.0 is a floating-point
// number in JSON and no position. 18446744073709551615 fits an unsigned 64-bit integer but not the
// signed one a device is passed as; a plain conversion would give -1.
TEST_F(APIAccessTest, ControlCommandsReachTheControlWithThePeer) {
  start(kToken);
  const ControlCase cases[] = {
      {"pause", "", "pause all from 127.0.0.1", ""},
      {"pause", "{}", "pause all from 127.0.0.1", ""},
      {"pause", "{\"device\": 1}", "pause 1 from 127.0.0.1", ""},
      {"resume", " {\"device\":0} ", "resume 0 from 127.0.0.1", ""},
      {"resume", "{}", "resume all from 127.0.0.1", ""},
      {"pool", "{\"position\": 2}", "pool 2 from 127.0.0.1", ""},
      {"pool", "{\"position\": 1, \"stay\": true}", "pool 1 stay from 127.0.0.1", ""},
      {"pool", "{\"position\": 3, \"stay\": false}", "pool 3 from 127.0.0.1", ""},
      {"stop", "", "stop from 127.0.0.1", ""},
      {"pause", "{\"device\": -1}", "", "device must be a non-negative integer"},
      {"pause", "{\"device\": 1.5}", "", "device must be a non-negative integer"},
      {"pause", "{\"device\": \"1\"}", "", "device must be a non-negative integer"},
      {"resume", "{\"device\": 18446744073709551615}", "", "device must be a non-negative integer"},
      {"resume", "{\"devices\": 1}", "", "unknown key \"devices\""},
      {"pool", "{}", "", "position is required"},
      {"pool", "{\"position\": 0}", "", "position must be an integer from 1"},
      {"pool", "{\"position\": 1.0}", "", "position must be an integer from 1"},
      {"pool", "{\"position\": \"2\"}", "", "position must be an integer from 1"},
      {"pool", "{\"position\": 2, \"stay\": 1}", "", "stay must be true or false"},
      {"pool", "{\"position\": 2, \"device\": 1}", "", "unknown key \"device\""},
      {"stop", "{\"now\": true}", "", "unknown key \"now\""},
      {"stop", "{", "", "the body is not valid JSON"},
      {"pause", "[1]", "", "the body must be a JSON object"},
      {"pause", "1", "", "the body must be a JSON object"},
      {"pause", "{\"device\": 1} x", "", "the body is not valid JSON"},
  };
  std::vector<std::string> expectedCalls;
  for (const auto& c : cases) {
    // All rows come from one address, and more than five are refused with 400. Later rows still
    // get their own answer, so a bad body must not count as a failed login.
    const std::string response =
        roundTrip(port_, postRequest("/v1/control/" + c.action, "Bearer " + kToken, c.body));
    if (c.call.empty()) {
      EXPECT_EQ(statusOf(response), "HTTP/1.1 400 Bad Request") << c.action << " " << c.body;
      EXPECT_EQ(bodyOf(response), c.reason + "\n") << c.action << " " << c.body;
    } else {
      expectedCalls.push_back(c.call);
      EXPECT_EQ(response,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                "12\r\nConnection: close\r\n\r\n{\"ok\":true}\n")
          << c.action << " " << c.body;
    }
  }
  // Compared at the end as a whole, which also shows that no refused row reached the control and
  // that the order held.
  EXPECT_EQ(control_->calls(), expectedCalls);
  // The control's own answer goes out as it is, a refusal too.
  control_->outcome = {409, "no such pool\n"};
  // Position 9 is well-formed, so the parser lets it through and the control decides. Its refusal
  // goes out as text/plain, unlike the JSON answer above.
  EXPECT_EQ(
      roundTrip(port_, postRequest("/v1/control/pool", "Bearer " + kToken, "{\"position\": 9}")),
      "HTTP/1.1 409 Conflict\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
      "Connection: close\r\n\r\nno such pool\n");
}

TEST_F(APIAccessTest, ControlNeedsTheTokenAPostAndABoundedBody) {
  start(kToken);
  const std::string right = "Bearer " + kToken;
  struct Case {
    std::string request;
    std::string status;
    std::string source;
  };
  // The rows also fix the order of the checks: a GET on a control route gives 401 without the
  // token and 405 only with it. The three requests without a body need an answer from the head, or
  // roundTrip would wait for its timeout.
  const Case cases[] = {
      {postRequest("/v1/control/stop", std::nullopt, ""), "HTTP/1.1 401 Unauthorized", "127.0.2.1"},
      {postRequest("/v1/control/stop", "Bearer wrong", ""), "HTTP/1.1 401 Unauthorized",
       "127.0.2.2"},
      {getRequest("/v1/control/stop", std::nullopt), "HTTP/1.1 401 Unauthorized", "127.0.2.3"},
      {getRequest("/v1/control/stop", right), "HTTP/1.1 405 Method Not Allowed", "127.0.0.1"},
      {postRequest("/v1/control/reboot", right, ""), "HTTP/1.1 404 Not Found", "127.0.0.1"},
      // Refused from the head alone: the body is never sent.
      {"POST /v1/control/pause HTTP/1.1\r\nAuthorization: " + right +
           "\r\nContent-Length: 4097\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", "127.0.0.1"},
      {"POST /v1/control/pause HTTP/1.1\r\nAuthorization: " + right +
           "\r\nContent-Length: x1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "127.0.0.1"},
      {"POST /v1/control/pause HTTP/1.1\r\nAuthorization: " + right +
           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required", "127.0.0.1"},
      {postRequest("/v1/status", right, "{}"), "HTTP/1.1 405 Method Not Allowed", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusOf(roundTrip(port_, c.request, c.source)), c.status) << c.request;
  }
  // No refusal may have run a command, the stop requests included.
  EXPECT_TRUE(control_->calls().empty());
  // A body that arrives in pieces is waited for.
  const std::string request = postRequest("/v1/control/pause", right, "{\"device\": 3}");
  EXPECT_EQ(statusOf(roundTrip(port_, request)), "HTTP/1.1 200 OK");
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"pause 3 from 127.0.0.1"});
}

TEST_F(APIAccessTest, BindsBeyondLoopbackNeedAToken) {
  // Built without options, so it has no token. The same object is tried with each address.
  StatisticsHTTPServer open(store_);
  // Both wildcards, a private address and a link-local one. The last two need not exist on the
  // test machine, so the refusal has to come from the address itself, before the system is asked
  // to bind.
  for (const std::string bind : {"0.0.0.0:0", "[::]:0", "192.168.1.10:4078", "[fe80::1]:4078"}) {
    try {
      open.start(bind);
      ADD_FAILURE() << bind << " was listened on without a token";
    } catch (const HTTPServerError& error) {
      EXPECT_EQ(error.kind(), HTTPServerError::Kind::nonLoopback) << bind;
      // The message has to name both ways of supplying a token, so that the user can act on it.
      EXPECT_NE(error.description().find("VANTORICK_API_TOKEN"), std::string::npos);
      EXPECT_NE(error.description().find("--api-token-file"), std::string::npos);
    }
  }
  // Every address with a token, reached through loopback.
  start(kToken, "0.0.0.0:0");
  // The line shows the port really in use, not the 0 that was asked for, and the token is not in
  // it.
  EXPECT_EQ(diagnostics_.str(),
            "statistics API listening on 0.0.0.0:" + std::to_string(port_) + "\n");
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/v1/status", "Bearer " + kToken))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/v1/status", std::nullopt))),
            "HTTP/1.1 401 Unauthorized");
}

TEST_F(APIAccessTest, IPv6BindsAreServed) {
  // Probes with the bind step: without an IPv6 loopback, binding to ::1 fails with "Cannot assign
  // requested address". Otherwise the attempt gets past bind() and, whatever becomes of it, the
  // test goes on.
  if (roundTrip(1, "", "::1").find("Cannot assign") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  StatisticsHTTPServer loopback(store_);
  loopback.start("[::1]:0");  // loopback: no token needed
  EXPECT_EQ(statusOf(roundTrip(loopback.port(), getRequest("/v1/status", std::nullopt), "::1")),
            "HTTP/1.1 200 OK");
  start(kToken, "[::]:0");
  EXPECT_EQ(statusOf(roundTrip(port_, getRequest("/metrics", "Bearer " + kToken), "::1")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(
      statusOf(roundTrip(port_, postRequest("/v1/control/stop", "Bearer " + kToken, ""), "::1")),
      "HTTP/1.1 200 OK");
  // The peer is recorded without the brackets a bind address has.
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"stop from ::1"});
}

// The part after the last colon is the port, and an IPv6 host has to be in brackets, which the
// parsed host no longer has. Names are not resolved: apart from localhost only numeric addresses
// pass.
TEST(BindAddress, ParsesEveryKindOfAddress) {
  struct Case {
    std::string bind;
    std::string host;
    std::uint16_t port;
    bool ipv6;
    // Holds for all of 127.x.x.x seen here, ::1 and an IPv4 loopback address mapped into IPv6, but
    // not for the wildcards, which also accept outside connections.
    bool loopback;
  };
  // In the last row the leading colons are dropped and localhost remains.
  const Case cases[] = {
      {"127.0.0.1:4078", "127.0.0.1", 4078, false, true},
      {"localhost:0", "localhost", 0, false, true},
      {"127.0.0.2:1", "127.0.0.2", 1, false, true},
      {"0.0.0.0:4078", "0.0.0.0", 4078, false, false},
      {"192.168.1.10:80", "192.168.1.10", 80, false, false},
      {"[::1]:4078", "::1", 4078, true, true},
      {"[::]:4078", "::", 4078, true, false},
      {"[::ffff:127.0.0.1]:5", "::ffff:127.0.0.1", 5, true, true},
      {"[fe80::1]:65535", "fe80::1", 65535, true, false},
      {":::localhost:8", "localhost", 8, false, true},
  };
  for (const auto& c : cases) {
    const BindAddress address = parseBindAddress(c.bind);
    EXPECT_EQ(address.host, c.host) << c.bind;
    EXPECT_EQ(address.port, c.port) << c.bind;
    EXPECT_EQ(address.ipv6, c.ipv6) << c.bind;
    EXPECT_EQ(address.loopback, c.loopback) << c.bind;
  }
  // Refused are a missing port, colon or closing bracket, a port or host that is not valid, a name
  // other than localhost even in capitals, IPv6 without brackets, a short IPv4 address and IPv4
  // inside brackets.
  for (const std::string bind :
       {"[::1]", "[::1]4078", "[::1:4078", "[nonsense]:1", "[::1]:x", "rig.local:4078",
        "LOCALHOST:4078", "::1:4078", "1.2.3:4", "[127.0.0.1]:4078"}) {
    try {
      parseBindAddress(bind);
      ADD_FAILURE() << bind << " was accepted";
    } catch (const HTTPServerError& error) {
      // The message repeats the input unchanged, so the user sees which setting was meant.
      EXPECT_EQ(error.description(), "Invalid API bind address: " + bind);
    }
  }
}

}  // namespace
}  // namespace vantorick
