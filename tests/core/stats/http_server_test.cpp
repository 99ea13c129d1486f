/*
 * Drives the statistics HTTP server over real loopback sockets and compares what a client receives
 * with the text it should get, down to the byte where the response is fixed. The fixture runs a
 * server on a port the system picks, over a store whose clock is moved by hand. A typical test
 * changes the store, sends raw request text through exchange, which reads until the server closes,
 * and compares the result with expected or with the store's own rendering. Tests of time-outs and
 * connection limits restart that server with other options, while those of binding build servers
 * or listeners of their own.
 */
#include "core/stats/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/stats/dashboard_assets.hpp"
#include "core/stats/mining_os_status.hpp"
#include "core/stats/stats_test_support.hpp"

namespace vantorick {
namespace {

using nlohmann::json;
using testing_support::makeStore;
using testing_support::ManualEnvironment;

// A plain loopback client: connects, sends, optionally half-closes, reads to the end.
class Client {
 public:
  // The socket is created here even when connecting is put off, so that a test can use up the
  // process's descriptors in between and still call connect afterwards.
  explicit Client(std::uint16_t port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{30, 0};  // hang guard only
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (connectNow) connect();
  }
  // Needs no new descriptor.
  void connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is only recorded. Callers check connected() themselves, because a
    // constructor has no result to return.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Repeats until the kernel has taken all bytes, since one call may accept only a part of a long
  // request.
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
      // return; without it SIGPIPE would end the whole test process.
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // Giving up quietly is enough here: the server may answer and close before it has taken the
      // full request, and the tests judge what comes back.
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Ends only the sending direction. The server sees the end of the input while the client can
  // still read a response.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  // The server ended the connection (closed or reset), not the receive guard running out.
  bool closedByServer() {
    char byte;
    // Reads a single byte: 0 is an orderly close and ECONNRESET a reset. Received data gives 1 and
    // the expired guard gives another errno, so both return false.
    const auto n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Everything until the server closes.
  std::string receiveAll() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // End of stream, a reset and the 30 s guard all leave the loop here, and the bytes gathered
      // so far are returned.
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
};

// Builds the whole response in the exact header order, counting Content-Length from the body: "GET
// only\n" gives 9. Comparing against the complete text means that an added, missing or reordered
// header fails a test too.
std::string expected(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  // Gives each test a running server with default options. A test that needs others calls
  // startServer again, which replaces this one and updates port_.
  void SetUp() override { startServer({}); }

  void startServer(StatisticsHTTPServerOptions options) {
    // The old server is destroyed before its successor is built, so two servers never share
    // diagnostics_.
    server_.reset();
    // Only an unset device provider is filled in, so a test can still supply its own.
    if (!options.devices) {
      options.devices = [] { return json::array({json{{"name", "Test GPU"}, {"registryID", 1}}}); };
    }
    options.diagnostics = &diagnostics_;
    server_ = std::make_unique<StatisticsHTTPServer>(store_, options);
    // Port 0 lets the system choose a free port, which keeps parallel test runs from colliding.
    // The number is known only after start, so port_ is read afterwards.
    server_->start("127.0.0.1:0");
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Sends one request on a fresh connection and depends on the server closing it to know where the
  // response ends. Pass halfClose for a request that is deliberately incomplete; otherwise the
  // server would go on waiting for the rest until its request time-out.
  std::string exchange(const std::string& request, bool halfClose = false) {
    Client client(port_);
    // EXPECT and not ASSERT, because the ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(client.connected());
    client.send(request);
    if (halfClose) client.halfClose();
    return client.receiveAll();
  }

  // Waits until the server counts `count` open connections (hang guard only).
  bool waitForConnections(std::size_t count) {
    // A client's connect succeeds once the kernel has queued the connection, which can be before
    // the server accepts and counts it. Hence the polling. The count must match exactly, so more
    // connections than asked for also keep it waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->openConnections() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The order of these members matters. store_ is built from clock_, and because members are
  // destroyed in reverse, server_ goes before the diagnostics stream, the store and the clock it
  // works with.
  ManualEnvironment clock_;
  std::shared_ptr<StatisticsStore> store_ = makeStore(clock_);
  std::ostringstream diagnostics_;
  std::unique_ptr<StatisticsHTTPServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HTTPServerTest, FixedResponsesByteForByte) {
  // The targets are matched exactly: a query string or other letter case gives 404. Methods are
  // case-sensitive as well, so "get" is answered with 405. A doubled space, a trailing space or a
  // target without its leading slash makes the request line itself invalid. The last two cases
  // cover the size limit: 8192 bytes without an end of head are refused, and so is a complete head
  // of 26 + 8190 + 4 = 8220 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n",
       expected("200 OK", "application/json", "{\"ok\":true,\"state\":\"starting\"}\n")},
      {"GET /healthz HTTP/1.0\r\nHost: x\r\n\r\nignored body",
       expected("200 OK", "application/json", "{\"ok\":true,\"state\":\"starting\"}\n")},
      {"GET /nowhere HTTP/1.1\r\n\r\n", expected("404 Not Found", "text/plain", "not found\n")},
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", expected("404 Not Found", "text/plain", "not found\n")},
      {"GET /HEALTHZ HTTP/1.1\r\n\r\n", expected("404 Not Found", "text/plain", "not found\n")},
      {"POST /v1/status HTTP/1.1\r\n\r\n",
       expected("405 Method Not Allowed", "text/plain", "GET only\n")},
      {"get /healthz HTTP/1.1\r\n\r\n",
       expected("405 Method Not Allowed", "text/plain", "GET only\n")},
      {"GET  /v1/status HTTP/1.1\r\n\r\n",
       expected("400 Bad Request", "text/plain", "invalid request line\n")},
      {"GET /v1/status HTTP/2.0\r\n\r\n",
       expected("400 Bad Request", "text/plain", "invalid request line\n")},
      {"GET v1/status HTTP/1.1\r\n\r\n",
       expected("400 Bad Request", "text/plain", "invalid request line\n")},
      {" /v1/status HTTP/1.1\r\n\r\n",
       expected("400 Bad Request", "text/plain", "invalid request line\n")},
      {"GET /v1/status HTTP/1.1 \r\n\r\n",
       expected("400 Bad Request", "text/plain", "invalid request line\n")},
      {"\r\n\r\n", expected("400 Bad Request", "text/plain", "invalid request line\n")},
      {std::string(8192, 'a'),
       expected("431 Request Header Fields Too Large", "text/plain", "request header too large\n")},
      {"GET /healthz HTTP/1.1\r\nX: " + std::string(8190, 'b') + "\r\n\r\n",
       expected("431 Request Header Fields Too Large", "text/plain", "request header too large\n")},
  };
  for (const auto& [request, response] : cases) {
    // Only the first 40 characters are printed on failure, which keeps the 8 KiB requests out of
    // the log.
    EXPECT_EQ(exchange(request), response) << request.substr(0, 40);
  }
}

TEST_F(HTTPServerTest, StatusDevicesAndMetricsServeTheStore) {
  store_->update([](MinerSnapshot& s) { s.state = MinerState::searching; });
  const std::string status = exchange("GET /v1/status HTTP/1.1\r\n\r\n");
  // The first blank line ends the head, and the 4 added below is the length of that separator.
  const auto split = status.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = status.substr(split + 4);
  // The expected text is rebuilt from the received body, so this line checks the headers and the
  // length. The content is checked by decoding it below.
  EXPECT_EQ(status, expected("200 OK", "application/json", body));
  const auto snapshot = json::parse(body).get<MinerSnapshot>();
  EXPECT_EQ(snapshot.sessionID, store_->snapshot().sessionID);
  EXPECT_EQ(snapshot.state, MinerState::searching);

  // The devices document is indented by two spaces and has no newline at its end, unlike the
  // health document.
  EXPECT_EQ(exchange("GET /v1/devices HTTP/1.1\r\n\r\n"),
            expected("200 OK", "application/json",
                     "[\n  {\n    \"name\": \"Test GPU\",\n    \"registryID\": 1\n  }\n]"));
  // The store is not changed between the two renderings and its clock stands still, so they have
  // to agree byte for byte.
  EXPECT_EQ(exchange("GET /metrics HTTP/1.1\r\n\r\n"),
            expected("200 OK", "text/plain; version=0.0.4", store_->prometheus()));
}

// The page and its files over a real connection, with the policy headers; the other
// endpoints stay as they were (no added headers).
TEST_F(HTTPServerTest, DashboardIsServedWithItsPolicy) {
  std::string policyHeaders;
  for (const auto& [name, value] : dashboardHeaders())
    policyHeaders += name + ": " + value + "\r\n";
  // policyHeaders comes from the same list the server side provides, so an empty or weakened list
  // would match itself. These two assertions pin entries that must be in it.
  ASSERT_NE(policyHeaders.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  ASSERT_NE(policyHeaders.find("Content-Security-Policy: default-src 'none'; "), std::string::npos);
  const std::pair<std::string, std::string> routes[] = {
      {"/", "dashboard.html"},
      {"/index.html", "dashboard.html"},
      {"/dashboard.js", "dashboard.js"},
      {"/dashboard.css", "dashboard.css"},
  };
  for (const auto& [target, file] : routes) {
    // The content type comes from the route's asset, but the body is looked up by file name, so a
    // route that leads to the wrong file is noticed.
    const auto asset = dashboardAsset(target);
    ASSERT_TRUE(asset);
    const std::string body(embeddedDashboardFile(file));
    // The policy headers stand between Content-Type and Content-Length, which is why expected()
    // cannot be used here.
    EXPECT_EQ(exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(asset->contentType) + "\r\n" +
                  policyHeaders + "Content-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body)
        << target;
  }
  for (const std::string target : {"/v1/status", "/v1/history", "/metrics", "/healthz"}) {
    const std::string response = exchange("GET " + target + " HTTP/1.1\r\n\r\n");
    // Only the head is searched, so text in a body cannot affect the result.
    const std::string head = response.substr(0, response.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Content-Security-Policy"), std::string::npos) << target;
  }
  // A refused method on a dashboard path gets the plain error response, without the policy
  // headers.
  EXPECT_EQ(exchange("POST / HTTP/1.1\r\n\r\n"),
            expected("405 Method Not Allowed", "text/plain", "GET only\n"));
}

TEST_F(HTTPServerTest, HistoryServesTheStoreSamples) {
  // Fetches the history, checks its headers and length against its own body, and returns the
  // parsed document.
  const auto history = [&] {
    const std::string response = exchange("GET /v1/history HTTP/1.1\r\n\r\n");
    const auto split = response.find("\r\n\r\n");
    EXPECT_EQ(response, expected("200 OK", "application/json", response.substr(split + 4)));
    return json::parse(response.substr(split + 4));
  };
  // Before the first refresh the samples are an empty array, not null or a missing key.
  EXPECT_EQ(history()["samples"], json::array());
  for (const double rate : {1500.0, 2500.0}) {
    store_->update([rate](MinerSnapshot& s) {
      s.state = MinerState::searching;
      s.hashrate = rate;
    });
    store_->refresh();
    // Moving the clock by a full interval gives the second refresh a sample of its own. The loop
    // therefore leaves two samples, oldest first: 1500, then 2500.
    clock_.advance(static_cast<double>(HashrateHistory::defaultInterval.count()));
  }
  const json document = history();
  EXPECT_EQ(document["intervalSeconds"], HashrateHistory::defaultInterval.count());
  EXPECT_EQ(document["capacity"], HashrateHistory::defaultCapacity);
  EXPECT_EQ(document, store_->history().toJSON());
  ASSERT_EQ(document["samples"].size(), 2u);
  EXPECT_EQ(document["samples"][0]["hashrate"], 1500.0);
  EXPECT_EQ(document["samples"][1]["hashrate"], 2500.0);
  EXPECT_TRUE(document["samples"][1]["devices"].is_array());
}

// /mmpos is the mmpOS agent's document from the rig's own figures: bus numbers when every
// device has one, device indexes in their place otherwise; every array one entry per device.
TEST_F(HTTPServerTest, MmposServesTheAgentDocumentFromTheRigFigures) {
  // Builds the figures of one device. The last argument goes to rejectedCandidates, which the
  // document shows as "invalid", apart from the shares a pool rejected.
  const auto device = [](std::int64_t index, std::optional<std::string> bus, double rate,
                         std::int64_t accepted, std::int64_t rejected, std::int64_t invalid) {
    DeviceFigures d;
    d.index = index;
    d.pciBusID = std::move(bus);
    d.hashrate = rate;
    d.shares.accepted = accepted;
    d.shares.rejected = rejected;
    d.rejectedCandidates = invalid;
    return d;
  };
  struct Case {
    std::string what;
    std::vector<DeviceFigures> devices;
    json expected;  // without the fields every case shares
  };
  // Bus numbers are read as hexadecimal, so 1a becomes 26 and ff becomes 255, and rates are
  // divided by 1000, so 1234.5 becomes 1.2345. One device without a usable bus number switches the
  // whole document to "index", which carries the device's own index (3 in the third case) and not
  // its place in the array. A negative rate becomes 0. json::array() is spelled out for the empty
  // case because empty braces do not give an array.
  const Case cases[] = {
      {"every device on a bus",
       {device(0, "0000:1a:00.0", 1234.5, 2, 1, 0), device(1, "ff:1f.7", 1000, 0, 0, 3)},
       {{"busid", {26, 255}},
        {"hash", {1.2345, 1.0}},
        {"air", {6, 2, 2}},
        {"shares", {{"accepted", {2, 0}}, {"rejected", {1, 0}}, {"invalid", {0, 3}}}}}},
      {"one device without a bus id",
       {device(0, "0000:03:00.0", 500, 1, 0, 0), device(1, std::nullopt, 250, 5, 1, 1)},
       {{"index", {0, 1}},
        {"hash", {0.5, 0.25}},
        {"air", {6, 2, 2}},
        {"shares", {{"accepted", {1, 5}}, {"rejected", {0, 1}}, {"invalid", {0, 1}}}}}},
      {"a bus id that is no PCI address",
       {device(3, "zz:00.0", -4, 0, 0, 0)},
       {{"index", {3}},
        {"hash", {0.0}},
        {"air", {6, 2, 2}},
        {"shares", {{"accepted", {0}}, {"rejected", {0}}, {"invalid", {0}}}}}},
      {"no devices yet",
       {},
       {{"busid", json::array()},
        {"hash", json::array()},
        {"air", {6, 2, 2}},
        {"shares",
         {{"accepted", json::array()}, {"rejected", json::array()}, {"invalid", json::array()}}}}},
  };
  for (const auto& c : cases) {
    // The rig totals stay at 6, 2 and 2 in all cases while the device figures differ. "air" must
    // therefore come from the totals: the first case's devices add up to only 2 accepted shares.
    store_->update([&](MinerSnapshot& s) {
      s.state = MinerState::searching;
      s.shares.accepted = 6;
      s.shares.rejected = 2;
      s.rejectedCandidates = 2;
      s.devices = c.devices;
    });
    const std::string response = exchange("GET /mmpos HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto split = response.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << c.what;
    const std::string body = response.substr(split + 4);
    EXPECT_EQ(response, expected("200 OK", "application/json", body)) << c.what;
    ASSERT_TRUE(body.ends_with("}\n")) << c.what;
    EXPECT_EQ(body.find('\n'), body.size() - 1) << c.what;  // one line, as mmp-stats.sh prints
    // The fields that all cases share are added here, and comparing whole documents also catches
    // keys that should not be there.
    json want = c.expected;
    want["units"] = "khs";
    want["miner_name"] = "vantorick";
    want["miner_version"] = VANTORICK_VERSION;
    EXPECT_EQ(json::parse(body), want) << c.what;
  }
  // The other routes are as they were.
  EXPECT_EQ(exchange("GET /mmpos/ HTTP/1.1\r\n\r\n"),
            expected("404 Not Found", "text/plain", "not found\n"));
  EXPECT_EQ(exchange("POST /mmpos HTTP/1.1\r\n\r\n"),
            expected("405 Method Not Allowed", "text/plain", "GET only\n"));
}

TEST(PCIBusNumber, ReadsTheBusOfAnAddress) {
  // An empty optional means that the text is no PCI address, which differs from bus 0 in
  // "00:02.0". The domain may be left out, but if present it needs four digits, and the device
  // needs two. Hex digits may be upper case, and the function ends at 7, so "0000:1a:00.8" has no
  // number.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0000:1a:00.0", 26}, {"1a:00.0", 26},      {"0001:FF:1f.7", 255},
      {"00:02.0", 0},       {"0000:1a:00.8", {}}, {"0000:1a:00", {}},
      {"000:1a:00.0", {}},  {"g0:00.0", {}},      {"", {}},
      {"0000-1a:00.0", {}}, {"1a:0.0", {}},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(pciBusNumber(text), number) << text;
}

TEST_F(HTTPServerTest, FailedStateAnswersUnavailable) {
  // The clock is not moved: a failed run is unavailable at once, without the minute of grace that
  // other states get.
  store_->update([](MinerSnapshot& s) { s.state = MinerState::failed; });
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n"),
            expected("503 Service Unavailable", "application/json",
                     "{\"ok\":false,\"reason\":\"the run failed\",\"state\":\"failed\"}\n"));
}

// A run that has not hashed for more than a minute is unhealthy, and healthy again once it
// searches.
TEST_F(HTTPServerTest, HealthTurnsUnavailableAfterAMinuteWithoutHashingAndBack) {
  store_->update([](MinerSnapshot& s) { s.state = MinerState::buildingDataset; });
  // One second past the minute, so the limit is exceeded, and the reason states the measured 61 s.
  clock_.advance(61);
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n"),
            expected("503 Service Unavailable", "application/json",
                     "{\"ok\":false,\"reason\":\"not hashing for 61 s\",\"state\":"
                     "\"building_dataset\"}\n"));
  // The change of state alone restores health; no time has to pass.
  store_->update([](MinerSnapshot& s) { s.state = MinerState::searching; });
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n"),
            expected("200 OK", "application/json", "{\"ok\":true,\"state\":\"searching\"}\n"));
}

TEST_F(HTTPServerTest, UnencodableStatusIsAServerErrorNotAnEmptyDocument) {
  // NaN has no JSON form, and the JSON library would write it as null. The test wants the failure
  // to reach the client as a status code and not as a damaged document.
  store_ = std::make_shared<StatisticsStore>(MinerMode::benchmark, "peak",
                                             json{{"name", "x"}, {"clock", std::nan("")}},
                                             std::nullopt, std::nullopt, clock_.environment());
  startServer({});
  const std::string response = exchange("GET /v1/status HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << response;
}

TEST_F(HTTPServerTest, OnlyTheFirstRequestOfAConnectionIsAnswered) {
  const std::string response =
      exchange("GET /metrics HTTP/1.1\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n");
  // Both requests arrive in one send. Equality with a single metrics response shows that nothing
  // was written for the second.
  EXPECT_EQ(response, expected("200 OK", "text/plain; version=0.0.4", store_->prometheus()));
  EXPECT_EQ(response.back(), '\n');
}

TEST_F(HTTPServerTest, IncompleteOrInvalidHeadsCloseSilently) {
  // An empty result means that not even an error status was sent. The cases are a head cut off by
  // the half-close, 8191 bytes, which is one short of the size answered with 431, and a complete
  // head with a byte that is not valid UTF-8. The last needs no half-close, because the server
  // ends that connection itself.
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n", /*halfClose=*/true), "");
  EXPECT_EQ(exchange(std::string(8191, 'a'), /*halfClose=*/true), "");
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nX: \xff\r\n\r\n"), "");
  EXPECT_TRUE(waitForConnections(0));
}

TEST_F(HTTPServerTest, IdleConnectionIsClosedAtTheTimeOut) {
  StatisticsHTTPServerOptions options;
  options.requestTimeout = std::chrono::milliseconds(50);
  startServer(options);
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  // The blank line that ends the head is missing, so the time-out applies although some bytes have
  // arrived.
  idle.send("GET /healthz HTTP/1.1\r\n");
  EXPECT_EQ(idle.receiveAll(), "");  // ends only because the server closed it
  EXPECT_TRUE(waitForConnections(0));
}

// Idle clients at the cap cannot lock a monitoring system out: the oldest connection without a
// complete request makes room, and the others wait on.
TEST_F(HTTPServerTest, IdleConnectionsAtTheCapMakeRoomForARequest) {
  StatisticsHTTPServerOptions options;
  options.requestTimeout = std::chrono::minutes(10);  // no idle client reaches it here
  options.maximumConnections = 64;
  startServer(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected());
    // Waiting after each connect fixes the order of acceptance, which decides who is evicted:
    // idle[0] is the oldest.
    ASSERT_TRUE(waitForConnections(idle.size()));  // accepted in this order
  }
  idle[1]->send("GET /healthz HTTP/1.1\r\n");  // incomplete: still waiting for its request
  // This is the 65th connection at a cap of 64, so idle[0] has to go. When the exchange ends 63
  // are left, and the client added below brings the count back to 64.
  EXPECT_TRUE(exchange("GET /healthz HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(idle[0]->closedByServer());
  EXPECT_EQ(server_->evictedConnections(), 1u);
  // At the cap again: the next oldest, whose request is still incomplete, makes room.
  idle.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(waitForConnections(64));
  EXPECT_TRUE(exchange("GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // idle[1] sent part of a request after all 64 had connected and is still the next to go. Sending
  // an incomplete head does not renew a connection's place.
  EXPECT_TRUE(idle[1]->closedByServer());
  EXPECT_EQ(server_->evictedConnections(), 2u);
  // The survivors are still open and are answered.
  idle[2]->send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(idle[2]->receiveAll().starts_with("HTTP/1.1 200 OK\r\n"));
  // Destroying the clients closes their sockets. The server must notice that by itself, since the
  // time-out is ten minutes away.
  idle.clear();
  EXPECT_TRUE(waitForConnections(0));
}

// Out of descriptors, accepting pauses and goes on: the endpoint must outlive a burst.
TEST_F(HTTPServerTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
#ifdef VANTORICK_ADDRESS_SANITIZER
  // The undefined-behaviour checks open a pipe to probe memory; without a free descriptor
  // they report false type errors from whichever thread runs meanwhile.
  GTEST_SKIP() << "needs a build without AddressSanitizer and UBSan";
#endif
  Client client(port_, /*connectNow=*/false);
  const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // standard input may be closed
  ASSERT_GE(source, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Every descriptor number below the new limit is taken, so the server's accept fails.
  int highest = 0;
  // Listing the directory opens a descriptor too, so highest may include one that is closed again
  // after the loop. The fillers below take up such gaps.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // Only the soft limit is lowered. The hard limit stays as it was, so the soft one can be raised
  // again without privileges.
  rlimit lowered = original;
  // The limit is one more than the highest number allowed: with 9 as the highest, a limit of 10
  // permits 0 to 9.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  // Duplicates the source until dup fails, which leaves no free number below the limit.
  for (int fd; (fd = ::dup(source)) >= 0;) fillers.push_back(fd);
  // The kernel completes the handshake without the server's accept, so this succeeds while
  // accepting fails.
  client.connect();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->transientAcceptErrors() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // hang guard only
  }
  // The count is taken before descriptors are freed. Cleaning up then comes before the assertions,
  // because a failed ASSERT leaves the test at once and would keep the process at its lowered
  // limit for the tests after it.
  const std::size_t errors = server_->transientAcceptErrors();
  for (const int fd : fillers) ::close(fd);
  ::close(source);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(client.connected());
  ASSERT_GE(errors, 1u);
  // The connection made during the shortage was not lost: it is accepted once descriptors are free
  // again, and answered.
  client.send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.receiveAll().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  // The start message contains "listening", which does not match "listener", so only a report
  // about the listener itself would fail this.
  EXPECT_EQ(diagnostics_.str().find("listener"), std::string::npos) << diagnostics_.str();
}

TEST_F(HTTPServerTest, BindTextsAreCheckedBeforeListening) {
  struct Case {
    std::string bind;
    std::string message;
  };
  // The form of the text is checked before the address: a missing, empty, signed or too large port
  // gives the first message. A well-formed address that is not loopback gives the second, which
  // names the ways to set a token.
  const Case cases[] = {
      {"127.0.0.1", "Invalid API bind address: 127.0.0.1"},
      {"127.0.0.1:", "Invalid API bind address: 127.0.0.1:"},
      {":4078", "Invalid API bind address: :4078"},
      {"127.0.0.1:65536", "Invalid API bind address: 127.0.0.1:65536"},
      {"127.0.0.1:-1", "Invalid API bind address: 127.0.0.1:-1"},
      {"127.0.0.1:+80", "Invalid API bind address: 127.0.0.1:+80"},
      {"127.0.0.1:4078:1", "Invalid API bind address: 127.0.0.1:4078:1"},
      {"", "Invalid API bind address: "},
      {"0.0.0.0:4078",
       "Statistics API may only bind to loopback without a token, not 0.0.0.0: set "
       "VANTORICK_API_TOKEN or pass --api-token-file FILE"},
      {"[::]:4078",
       "Statistics API may only bind to loopback without a token, not [::]: set "
       "VANTORICK_API_TOKEN or pass --api-token-file FILE"},
      {"LOCALHOST:4078", "Invalid API bind address: LOCALHOST:4078"},
      {"::1:4078", "Invalid API bind address: ::1:4078"},
      {"192.168.1.10:4078",
       "Statistics API may only bind to loopback without a token, not 192.168.1.10: set "
       "VANTORICK_API_TOKEN or pass --api-token-file FILE"},
  };
  StatisticsHTTPServer server(store_);
  for (const auto& [bind, message] : cases) {
    try {
      server.start(bind);
      ADD_FAILURE() << bind << " was accepted";
    } catch (const HTTPServerError& error) {
      EXPECT_EQ(error.description(), message);
    }
  }
  // Leading colons alone do not make a text invalid; this one still yields port 8.
  EXPECT_EQ(parseBindAddress(":::localhost:8").port, 8);
}

// A busy port is a failure of the surroundings, reported in one line with the address.
TEST_F(HTTPServerTest, PortInUseIsReportedWithTheAddress) {
  // The fixture's server already listens on this port, so the address is certain to be taken.
  const std::string bind = "127.0.0.1:" + std::to_string(port_);
  try {
    HTTPListener::open(bind);
    ADD_FAILURE() << "a busy port was listened on";
  } catch (const HTTPListenError& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use);
    // The system's own text for the error is used, so the test does not depend on its wording.
    EXPECT_EQ(error.description(), "Statistics API cannot listen on " + bind + ": " +
                                       std::make_error_code(std::errc::address_in_use).message());
  }
  StatisticsHTTPServer second(store_);
  EXPECT_THROW(second.start(bind), HTTPListenError);
  // The failed attempts must not disturb the server that holds the port.
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

// A listener opened early is served once the server takes it over.
TEST_F(HTTPServerTest, AListenerOpenedBeforeTheServerIsServed) {
  HTTPListener listener = HTTPListener::open("localhost:0");
  // The port is known before any server exists, because open already binds the socket.
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  StatisticsHTTPServer server(store_);
  // The listener is moved in, so the server takes over the open socket and keeps its port.
  server.start(std::move(listener));
  EXPECT_EQ(server.port(), port);
  Client client(port);
  ASSERT_TRUE(client.connected());
  client.send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.receiveAll().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HTTPServerTest, LocalhostListensOnIPv4LoopbackAndTellsAChosenPort) {
  std::ostringstream diagnostics;
  StatisticsHTTPServerOptions options;
  options.diagnostics = &diagnostics;
  StatisticsHTTPServer server(store_, options);
  server.start("localhost:0");
  ASSERT_NE(server.port(), 0);
  // The name is reported as the IPv4 address it stands for, together with the port the system
  // chose, and the line must be written by the time start returns.
  EXPECT_EQ(diagnostics.str(),
            "statistics API listening on 127.0.0.1:" + std::to_string(server.port()) + "\n");
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.receiveAll().starts_with("HTTP/1.1 200 OK\r\n"));
  server.stop();
  // A stopped server reports port 0.
  EXPECT_EQ(server.port(), 0);
}

TEST_F(HTTPServerTest, ManyClientsWhileTheStoreChanges) {
  store_->update([](MinerSnapshot& s) { s.state = MinerState::searching; });
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done.load()) {
      store_->recordBatch(16, 0.001, 0.001, 0.001, std::nullopt, MiningRecipient::user);
      clock_.advance(5);
      store_->refresh();  // fills the history while clients read it
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // With 25 rounds over four targets, each client requests /metrics seven times and the
        // others six times.
        static constexpr const char* targets[] = {"/metrics", "/v1/status", "/v1/history", "/"};
        const char* target = targets[i % 4];
        Client client(port_);
        client.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
        if (client.receiveAll().starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
      }
    });
  }
  // The clients are joined first, so the store keeps changing for as long as they read. Only then
  // is the producer told to stop.
  for (auto& client : clients) client.join();
  done = true;
  producer.join();
  // Four clients with 25 requests each give 100, so a single failed or refused request is noticed.
  EXPECT_EQ(answered.load(), 100);
}

}  // namespace
}  // namespace vantorick
