/*
 * Answers HTTP requests about a StatisticsStore and passes on control commands, one request per
 * connection. A socket opened by HTTPListener::open goes to start(), which runs an accept loop on
 * the server's queue. An accepted socket becomes a Connection that reads until the head is
 * complete, lets admit() choose between an immediate answer and a command whose body must follow,
 * writes one response and closes. Handlers hold the shared Core weakly, so they stop once the
 * server has dropped it. The failure budget and accept order belong to the queue, the listener to
 * a mutex, and the counters are atomic.
 */
#include "core/stats/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <deque>
#include <vector>

#include "core/stats/api_access.hpp"
#include "core/stats/control_routes.hpp"
#include "core/stats/dashboard_assets.hpp"
#include "core/stats/mining_os_status.hpp"
#include "core/stats/prometheus.hpp"

namespace vantorick {

using asio::ip::tcp;

namespace {

constexpr std::size_t kHeadLimit = 8192;
// Control commands are a few short fields.
constexpr std::size_t kBodyLimit = 4096;
constexpr std::string_view kControlPrefix = "/v1/control/";

// The five-character cap keeps the sum at 99999 at the most, so it cannot overflow before the
// range check: "65535" passes, "65536" does not. Leading zeros are accepted and "0" is a valid
// result.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Adjacent spaces yield an empty piece: a request line with two spaces after GET gives four
// pieces, which parseRequestLine refuses. The pieces are views into `line`, so its text must
// outlive them.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', start)) {
    pieces.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(line.substr(start));
  return pieces;
}

HTTPResponse plain(std::string status, std::string body) {
  return {std::move(status), "text/plain", std::move(body)};
}

// The value of the first header called `name` (any case), without surrounding blanks.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    at = end;
    const auto colon = line.find(':');
    // The name must end right at the colon: for "Content-Length" that is position 14, so
    // "Content-Length : 5" with a blank before the colon is no match. A line without a colon gives
    // npos and is skipped too, as is the empty last line.
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(line[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
};

std::optional<RequestLine> parseRequestLine(std::string_view head) {
  const auto pieces = splitAtSpaces(head.substr(0, head.find("\r\n")));
  if (pieces.size() != 3 || pieces[0].empty() || !pieces[1].starts_with('/') ||
      (pieces[2] != "HTTP/1.0" && pieces[2] != "HTTP/1.1")) {
    return std::nullopt;
  }
  return RequestLine{pieces[0], pieces[1]};
}

// These errors concern a single connection, an interruption or a passing shortage, not the
// listening socket, so accept() tries again after a pause; an error outside the list closes the
// listener.
bool transientAcceptError(const std::error_code& error) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

BindAddress parseBindAddress(const std::string& bind) {
  std::string_view rest(bind);
  BindAddress address;
  std::optional<std::uint16_t> port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
      throw HTTPServerError::invalidBind(bind);
    }
    address.host = std::string(rest.substr(1, close - 1));
    address.ipv6 = true;
    port = parsePort(rest.substr(close + 2));
    in6_addr parsed{};
    if (!port || ::inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) {
      throw HTTPServerError::invalidBind(bind);
    }
    address.loopback = IN6_IS_ADDR_LOOPBACK(&parsed) ||
                       (IN6_IS_ADDR_V4MAPPED(&parsed) && parsed.s6_addr[12] == 127);
  } else {
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    // The leading colons are gone by now, so ":8080" has no separator left and is refused: the
    // host must be named.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) throw HTTPServerError::invalidBind(bind);
    address.host = std::string(rest.substr(0, colon));
    port = parsePort(rest.substr(colon + 1));
    in_addr parsed{};
    if (address.host == "localhost") {
      parsed.s_addr = htonl(INADDR_LOOPBACK);
    } else if (!port || ::inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
      throw HTTPServerError::invalidBind(bind);
    }
    if (!port) throw HTTPServerError::invalidBind(bind);
    // This is the top byte in host order: the whole 127 block counts as loopback, not just
    // 127.0.0.1.
    address.loopback = (ntohl(parsed.s_addr) >> 24) == 127;
  }
  address.port = *port;
  return address;
}

// The brackets keep the host's colons apart from the ":port" a caller appends. "localhost" is
// shown as the numeric address that HTTPListener::open binds for it.
std::string BindAddress::shownHost() const {
  if (ipv6) return "[" + host + "]";
  return host == "localhost" ? "127.0.0.1" : host;
}

// Content-Length counts bytes, not characters, and "Connection: close" announces what
// Connection::respond does after the write. Header names and values go out as given, so they must
// hold no line breaks.
std::string HTTPResponse::bytes() const {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : headers)
    text.append(name).append(": ").append(value).append("\r\n");
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The lead byte gives the sequence length and the first bits of the code point, and each
// continuation byte adds six more. E2 82 AC gives 2, then 0x82, then 0x20AC.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below the 0x80 for two bytes, and is refused as overlong; the next test also
    // refuses surrogates and values past 0x10FFFF.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

HTTPResponse respondToRequest(std::string_view head, const StatisticsStore& store,
                              const std::function<nlohmann::json()>& devices) {
  // No token is checked here; on a connection, admit() decides which requests get this far. The
  // line is parsed again from the head, so a malformed one gets its 400 from this place.
  const auto line = parseRequestLine(head);
  if (!line) return plain("400 Bad Request", "invalid request line\n");
  const std::string_view method = line->method;
  const std::string_view target = line->target;
  if (method != "GET") return plain("405 Method Not Allowed", "GET only\n");
  if (target == "/v1/status") {
    try {
      return {"200 OK", "application/json", encodeSnapshot(store.snapshot())};
    } catch (const std::exception&) {
      return plain("500 Internal Server Error", "statistics could not be encoded\n");
    }
  }
  if (target == "/mmpos") {
    try {
      return {"200 OK", "application/json",
              encodeJSON(mmposStatus(store.snapshot(), minerVersion()), -1) + "\n"};
    } catch (const std::exception&) {
      return plain("500 Internal Server Error", "statistics could not be encoded\n");
    }
  }
  if (target == "/v1/devices") {
    // Without a device source, or when it throws, the client still gets a 200 with an empty array.
    std::string body = "[]";
    try {
      if (devices) body = encodeJSON(devices(), 2);
    } catch (const std::exception&) {
      body = "[]";
    }
    return {"200 OK", "application/json", std::move(body)};
  }
  if (target == "/v1/history") {
    try {
      return {"200 OK", "application/json", encodeJSON(store.history().toJSON(), -1)};
    } catch (const std::exception&) {
      return plain("500 Internal Server Error", "history could not be encoded\n");
    }
  }
  if (const auto asset = dashboardAsset(target)) {
    return {"200 OK", std::string(asset->contentType), std::string(asset->body),
            dashboardHeaders()};
  }
  if (target == "/metrics") return {"200 OK", "text/plain; version=0.0.4", store.prometheus()};
  if (target == "/healthz") {
    const auto health = store.health();
    nlohmann::json body{{"ok", health.ok}, {"state", text(health.state)}};
    if (health.reason) body["reason"] = *health.reason;
    return {health.ok ? "200 OK" : "503 Service Unavailable", "application/json",
            body.dump() + "\n"};
  }
  return plain("404 Not Found", "not found\n");
}

namespace {
class Connection;
}  // namespace

struct StatisticsHTTPServer::Core {
  std::shared_ptr<const StatisticsStore> store;
  StatisticsHTTPServerOptions options;
  // Open connections; each connection holds the counter and counts itself down.
  std::shared_ptr<std::atomic<std::size_t>> connections =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> transientAcceptErrors{0};
  std::atomic<std::size_t> evictedConnections{0};
  std::atomic<std::size_t> unauthorizedRequests{0};
  std::atomic<std::size_t> throttledRequests{0};
  // Touched on the queue only.
  std::unique_ptr<AuthFailureBudget> failures;
  // Connections in the order they were accepted; touched on the queue only.
  std::deque<std::weak_ptr<Connection>> acceptOrder;
  std::mutex listenerMutex;  // guards listener and boundPort
  std::shared_ptr<tcp::acceptor> listener;
  std::uint16_t boundPort = 0;
};

namespace {

using Core = StatisticsHTTPServer::Core;

// What a complete head leads to: an answer now, or a control command whose body is to come.
struct Admission {
  std::optional<HTTPResponse> response;
  std::size_t bodyLength = 0;
  std::string action;
};

Admission immediately(HTTPResponse response) {
  Admission admission;
  admission.response = std::move(response);
  return admission;
}

HTTPResponse refusal(std::string status, std::string body, std::string header, std::string value) {
  HTTPResponse response = plain(std::move(status), std::move(body));
  response.headers.emplace_back(std::move(header), std::move(value));
  return response;
}

// The token check, then the route. Runs on the queue (the failure budget is not locked).
Admission admit(Core& core, std::string_view head, const std::string& peer) {
  // A lambda, so that the snapshot and its encoding are paid for only once the request has been
  // let through.
  const auto answer = [&] { return respondToRequest(head, *core.store, core.options.devices); };
  const auto line = parseRequestLine(head);
  if (!line) return immediately(answer());
  const bool control = line->target.starts_with(kControlPrefix);
  // The watchdog's probe and the page's own files (which hold no figures) stay open: a browser
  // sends no header with the page it navigates to.
  if (!control && (line->target == "/healthz" || dashboardAsset(line->target)))
    return immediately(answer());
  const auto& token = core.options.token;
  // Without a token, control is shut even on loopback, whatever the method.
  if (control && !token) return immediately(plain("403 Forbidden", "control is disabled\n"));
  if (token) {
    const auto now = core.options.now ? core.options.now() : std::chrono::steady_clock::now();
    // Asked before the token is compared, so during a lockout even the right token gets 429 and no
    // further failure is recorded.
    if (const auto wait = core.failures->refusal(peer, now)) {
      core.throttledRequests.fetch_add(1);
      return immediately(refusal("429 Too Many Requests", "too many failed attempts\n",
                                 "Retry-After", std::to_string(wait->count())));
    }
    if (!carriesToken(headerValue(head, "Authorization"), *token)) {
      core.failures->recordFailure(peer, now);
      core.unauthorizedRequests.fetch_add(1);
      return immediately(
          refusal("401 Unauthorized", "unauthorized\n", "WWW-Authenticate", "Bearer"));
    }
  }
  if (!control) return immediately(answer());
  if (line->method != "POST") {
    return immediately(refusal("405 Method Not Allowed", "POST only\n", "Allow", "POST"));
  }
  if (!core.options.control) return immediately(plain("403 Forbidden", "control is disabled\n"));
  if (headerValue(head, "Transfer-Encoding")) {
    return immediately(plain("411 Length Required", "Content-Length required\n"));
  }
  std::size_t length = 0;
  if (const auto value = headerValue(head, "Content-Length")) {
    // Nine digits at the most keep the value below 1,000,000,000, so std::stoul cannot overflow;
    // "+5" and "-1" fail the digit test. With no such header the length stays 0.
    if (value->empty() || value->size() > 9 ||
        !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return immediately(plain("400 Bad Request", "invalid Content-Length\n"));
    }
    length = std::stoul(std::string(*value));
    if (length > kBodyLimit)
      return immediately(plain("413 Content Too Large", "request body too large\n"));
  }
  // The action is what follows the prefix: "/v1/control/abc" gives "abc". It is copied because a
  // view would dangle once the connection's buffer grows.
  return {std::nullopt, length, std::string(line->target.substr(kControlPrefix.size()))};
}

// The peer as one text per host: IPv4 clients of a dual-stack listener count as IPv4.
std::string peerAddress(const tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  // The peer may already be gone; such clients share one failure count under this name.
  if (error) return "unknown";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// One connection; its pending operations own it. Runs on the server's queue only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::weak_ptr<Core> core, std::chrono::milliseconds timeout,
             std::shared_ptr<std::atomic<std::size_t>> count)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        core_(std::move(core)),
        timeout_(timeout),
        count_(std::move(count)),
        peer_(peerAddress(socket_)) {
    ++*count_;
  }
  // The counter is shared, so this is valid even when the Core has gone first.
  ~Connection() { --*count_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    if (const auto core = core_.lock()) core->acceptOrder.push_back(weak_from_this());
    // Set once and not extended by later reads, so the limit covers reading the request and
    // writing the answer together.
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->close();
    });
    receive();
  }

  // True until a complete request has been read: such a connection may be evicted.
  bool waitingForRequest() const { return !answering_ && socket_.is_open(); }

  void evict() { close(); }

 private:
  void receive() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const std::error_code& error, std::size_t received) {
          self->received(error, received);
        });
  }

  void received(const std::error_code& error, std::size_t count) {
    const auto core = core_.lock();
    if (!core) return close();
    buffer_.append(chunk_.data(), count);
    if (!headLength_) {
      const auto end = buffer_.find("\r\n\r\n");
      // UTF-8 is checked on the whole head only, since a partial read may end in the middle of a
      // character.
      if (end == std::string::npos || end + 4 > kHeadLimit ||
          !isValidUTF8(std::string_view(buffer_).substr(0, end + 4))) {
        // The buffer may exceed the limit, as a full chunk can be added to 8191 bytes already
        // held; a head that ends past 8192 is then refused although it is complete.
        if (buffer_.size() >= kHeadLimit) {
          return respond(
              plain("431 Request Header Fields Too Large", "request header too large\n"));
        }
        // Below the limit, a complete head that is not valid UTF-8 is dropped without an answer;
        // only an incomplete one goes on reading.
        if (error || end != std::string::npos) return close();
        return receive();
      }
      // From now on reads skip the head, so admit() runs once per connection and a wrong token
      // counts as one failure.
      headLength_ = end + 4;
      Admission admission = admit(*core, std::string_view(buffer_).substr(0, end + 4), peer_);
      if (admission.response) return respond(*admission.response);
      bodyLength_ = admission.bodyLength;
      action_ = std::move(admission.action);
    }
    // The body may have arrived with the head, so this is tested before reading again. A 100-byte
    // head with Content-Length 20 needs 120 bytes; what lies beyond is ignored, and a length of 0
    // answers at once.
    if (buffer_.size() >= *headLength_ + bodyLength_) {
      // Dereferencing `control` is valid because admit() has refused the command when it was not
      // set.
      return respond(answerControl(action_,
                                   std::string_view(buffer_).substr(*headLength_, bodyLength_),
                                   *core->options.control, peer_));
    }
    if (error) return close();
    receive();
  }

  // `answering_` shields the connection from eviction; the time-out still applies. The text is
  // kept in `response_` because async_write reads it after this method has returned.
  void respond(const HTTPResponse& response) {
    answering_ = true;
    response_ = response.bytes();
    asio::async_write(
        socket_, asio::buffer(response_),
        [self = shared_from_this()](const std::error_code&, std::size_t) { self->close(); });
  }

  // May run more than once, for example on a time-out and again when the aborted read reports its
  // error, so socket errors are ignored. Cancelling the timer releases the reference its handler
  // holds; otherwise the connection would stay counted until the time-out.
  void close() {
    timer_.cancel();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::weak_ptr<Core> core_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::string peer_;
  std::array<char, kHeadLimit> chunk_{};
  // Set once the head has been let in; a control command's body follows it.
  std::optional<std::size_t> headLength_;
  std::size_t bodyLength_ = 0;
  std::string action_;
  std::string buffer_;
  std::string response_;
  bool answering_ = false;
};

// At the cap, the oldest connection still waiting for its request makes room, so that idle
// clients cannot keep a monitoring system out. False when every connection is being answered.
bool makeRoom(Core& core) {
  auto& order = core.acceptOrder;
  for (auto it = order.begin(); it != order.end(); ++it) {
    const auto connection = it->lock();
    if (connection && connection->waitingForRequest()) {
      // Erasing invalidates the iterator, so the loop must return after it. The evicted connection
      // is destroyed only once its aborted operations have run, so the open count can pass the cap
      // for a moment.
      order.erase(it);
      connection->evict();
      core.evictedConnections.fetch_add(1);
      return true;
    }
  }
  return false;
}

void accept(const std::weak_ptr<Core>& weakCore, const std::shared_ptr<tcp::acceptor>& acceptor);

// A transient failure (out of descriptors, an aborted handshake) pauses accepting briefly.
void acceptLater(const std::weak_ptr<Core>& weakCore,
                 const std::shared_ptr<tcp::acceptor>& acceptor) {
  // The timer is captured by its own handler, since nothing else keeps it alive.
  auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor());
  // When descriptors run out, the waiting connection stays in the backlog, and accepting again at
  // once would fail in a tight loop.
  timer->expires_after(std::chrono::milliseconds(100));
  timer->async_wait([weakCore, acceptor, timer](const std::error_code& error) {
    if (!error && acceptor->is_open()) accept(weakCore, acceptor);
  });
}

void accept(const std::weak_ptr<Core>& weakCore, const std::shared_ptr<tcp::acceptor>& acceptor) {
  acceptor->async_accept([weakCore, acceptor](const std::error_code& error, tcp::socket socket) {
    const auto core = weakCore.lock();
    if (!core || error == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (error) {
      if (transientAcceptError(error)) {
        core->transientAcceptErrors.fetch_add(1);
        return acceptLater(weakCore, acceptor);
      }
      if (core->options.diagnostics) {
        *core->options.diagnostics << "vantorick statistics listener: " << error.message() << '\n';
      }
      std::error_code ignored;
      acceptor->close(ignored);
      return;
    }
    // Closed connections leave the list here, so that it holds no more than the open ones.
    std::erase_if(core->acceptOrder, [](const auto& connection) { return connection.expired(); });
    // The count is compared before the new Connection adds itself. With a cap of 2 and two open, a
    // third gets in only if one of them is still waiting for its request; otherwise it is closed
    // unanswered.
    if (core->connections->load() >= core->options.maximumConnections && !makeRoom(*core)) {
      std::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(std::move(socket), weakCore, core->options.requestTimeout,
                                   core->connections)
          ->start();
    }
    accept(weakCore, acceptor);
  });
}

}  // namespace

StatisticsHTTPServer::StatisticsHTTPServer(std::shared_ptr<const StatisticsStore> store,
                                           StatisticsHTTPServerOptions options)
    : core_(std::make_shared<Core>()) {
  core_->store = std::move(store);
  core_->options = std::move(options);
  core_->failures = std::make_unique<AuthFailureBudget>(core_->options.failureBudget,
                                                        core_->options.failureWindow);
}

// stop() must come before the reset, as it reaches the listener through `core_`.
StatisticsHTTPServer::~StatisticsHTTPServer() {
  stop();
  // Connections still open see the server gone at their next step, or their time-out.
  core_.reset();
  queue_.shutdown();
}

// The token rule is applied before a socket exists, so a refused address is not opened even
// briefly.
HTTPListener HTTPListener::open(const std::string& bind, bool tokenConfigured) {
  BindAddress address = parseBindAddress(bind);
  if (!address.loopback && !tokenConfigured)
    throw HTTPServerError::nonLoopback(address.shownHost());
  const auto failed = [&bind](int fd) {
    // errno is read first, as ::close may change it. The descriptor is closed here, since no
    // HTTPListener owns it yet.
    const std::error_code code(errno, std::system_category());
    if (fd >= 0) ::close(fd);
    return HTTPListenError(bind, code);
  };
  const int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failed(fd);
  // A restarted miner binds again while the previous run's connections wait out TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw failed(fd);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto& endpoint = reinterpret_cast<sockaddr_in6&>(storage);
    endpoint.sin6_family = AF_INET6;
    endpoint.sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &endpoint.sin6_addr);
    length = sizeof endpoint;
  } else {
    auto& endpoint = reinterpret_cast<sockaddr_in&>(storage);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(address.port);
    // "localhost" is the IPv4 loopback without asking the resolver.
    if (address.host == "localhost") {
      endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      ::inet_pton(AF_INET, address.host.c_str(), &endpoint.sin_addr);
    }
    length = sizeof endpoint;
  }
  auto* endpoint = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd, endpoint, length) != 0 || ::listen(fd, SOMAXCONN) != 0) throw failed(fd);
  // Overwrites `storage` with the address actually bound; with port 0 requested, this is where the
  // port chosen by the system becomes known.
  if (::getsockname(fd, endpoint, &length) != 0) throw failed(fd);
  const std::uint16_t port = address.ipv6
                                 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  const bool chosen = address.port == 0;
  return HTTPListener(fd, std::move(address), port, chosen);
}

HTTPListener::HTTPListener(HTTPListener&& other) noexcept
    : fd_(other.release()),
      address_(other.address_),
      port_(other.port_),
      portChosen_(other.portChosen_) {}

HTTPListener& HTTPListener::operator=(HTTPListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    address_ = other.address_;
    port_ = other.port_;
    portChosen_ = other.portChosen_;
  }
  return *this;
}

HTTPListener::~HTTPListener() {
  if (fd_ >= 0) ::close(fd_);
}

void StatisticsHTTPServer::start(const std::string& bind) {
  // If opening throws, a listener already running is left as it was, because it is replaced only
  // in the other overload.
  start(HTTPListener::open(bind, core_->options.token.has_value()));
}

void StatisticsHTTPServer::start(HTTPListener listener) {
  auto acceptor = std::make_shared<tcp::acceptor>(queue_.context());
  const std::uint16_t port = listener.port();
  const bool portChosen = listener.portChosen();
  const std::string host = listener.address().shownHost();
  acceptor->assign(listener.ipv6() ? tcp::v6() : tcp::v4(), listener.release());
  std::shared_ptr<tcp::acceptor> previous;
  {
    std::lock_guard lock(core_->listenerMutex);
    // The mutex guards only the exchange; a listener replaced here is closed on the queue, where
    // its handlers run, before the new one begins to accept.
    previous = std::exchange(core_->listener, acceptor);
    core_->boundPort = port;
  }
  if (portChosen && core_->options.diagnostics) {
    *core_->options.diagnostics << "statistics API listening on " << host << ":" << port << '\n';
  }
  std::weak_ptr<Core> weak = core_;
  queue_.post([weak, acceptor, previous] {
    if (previous) {
      std::error_code ignored;
      previous->close(ignored);
    }
    accept(weak, acceptor);
  });
}

// Ends accepting only; open connections finish their request or run into their time-out. A second
// call finds no listener and returns.
void StatisticsHTTPServer::stop() {
  std::shared_ptr<tcp::acceptor> listener;
  {
    std::lock_guard lock(core_->listenerMutex);
    listener = std::exchange(core_->listener, nullptr);
    core_->boundPort = 0;
  }
  if (!listener) return;
  queue_.post([listener] {
    std::error_code ignored;
    listener->close(ignored);
  });
}

std::uint16_t StatisticsHTTPServer::port() const {
  std::lock_guard lock(core_->listenerMutex);
  return core_->boundPort;
}

std::size_t StatisticsHTTPServer::openConnections() const {
  // Counts Connection objects rather than sockets: one that has been closed is included until its
  // last handler has let go of it.
  return core_->connections->load();
}

std::size_t StatisticsHTTPServer::transientAcceptErrors() const {
  return core_->transientAcceptErrors.load();
}

std::size_t StatisticsHTTPServer::evictedConnections() const {
  return core_->evictedConnections.load();
}

std::size_t StatisticsHTTPServer::unauthorizedRequests() const {
  return core_->unauthorizedRequests.load();
}

std::size_t StatisticsHTTPServer::throttledRequests() const {
  // Counts 429 answers; a wrong or missing token outside a lockout is counted by
  // unauthorizedRequests() instead.
  return core_->throttledRequests.load();
}

}  // namespace vantorick
