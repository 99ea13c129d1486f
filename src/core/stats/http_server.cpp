#include "core/stats/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <deque>
#include <vector>

#include "core/stats/dashboard_assets.hpp"
#include "core/stats/mining_os_status.hpp"
#include "core/stats/prometheus.hpp"

namespace vantorick {

using asio::ip::tcp;

namespace {

constexpr std::size_t kHeadLimit = 8192;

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
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) throw HTTPServerError::invalidBind(bind);
  const std::string_view host = rest.substr(0, colon);
  const auto port = parsePort(rest.substr(colon + 1));
  if (host.empty() || !port) throw HTTPServerError::invalidBind(bind);
  if (host != "127.0.0.1" && host != "localhost") {
    throw HTTPServerError::nonLoopback(std::string(host));
  }
  return {std::string(host), *port};
}

std::string HTTPResponse::bytes() const {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : headers)
    text.append(name).append(": ").append(value).append("\r\n");
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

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
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto pieces = splitAtSpaces(line);
  if (pieces.size() != 3 || pieces[0].empty() || !pieces[1].starts_with('/') ||
      (pieces[2] != "HTTP/1.0" && pieces[2] != "HTTP/1.1")) {
    return plain("400 Bad Request", "invalid request line\n");
  }
  const std::string_view method = pieces[0];
  const std::string_view target = pieces[1];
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
  // Connections in the order they were accepted; touched on the queue only.
  std::deque<std::weak_ptr<Connection>> acceptOrder;
  std::mutex listenerMutex;  // guards listener and boundPort
  std::shared_ptr<tcp::acceptor> listener;
  std::uint16_t boundPort = 0;
};

namespace {

using Core = StatisticsHTTPServer::Core;

// One connection; its pending operations own it. Runs on the server's queue only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::weak_ptr<Core> core, std::chrono::milliseconds timeout,
             std::shared_ptr<std::atomic<std::size_t>> count)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        core_(std::move(core)),
        timeout_(timeout),
        count_(std::move(count)) {
    ++*count_;
  }
  ~Connection() { --*count_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    if (const auto core = core_.lock()) core->acceptOrder.push_back(weak_from_this());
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
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= kHeadLimit &&
        isValidUTF8(std::string_view(buffer_).substr(0, end + 4))) {
      return respond(respondToRequest(std::string_view(buffer_).substr(0, end + 4), *core->store,
                                      core->options.devices));
    }
    if (buffer_.size() >= kHeadLimit) {
      return respond(plain("431 Request Header Fields Too Large", "request header too large\n"));
    }
    if (error || end != std::string::npos) return close();
    receive();
  }

  void respond(const HTTPResponse& response) {
    answering_ = true;
    response_ = response.bytes();
    asio::async_write(
        socket_, asio::buffer(response_),
        [self = shared_from_this()](const std::error_code&, std::size_t) { self->close(); });
  }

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
  std::array<char, kHeadLimit> chunk_{};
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
  auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor());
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
}

StatisticsHTTPServer::~StatisticsHTTPServer() {
  stop();
  // Connections still open see the server gone at their next step, or their time-out.
  core_.reset();
  queue_.shutdown();
}

HTTPListener HTTPListener::open(const std::string& bind) {
  const BindAddress address = parseBindAddress(bind);
  const auto failed = [&bind](int fd) {
    const std::error_code code(errno, std::system_category());
    if (fd >= 0) ::close(fd);
    return HTTPListenError(bind, code);
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failed(fd);
  // A restarted miner binds again while the previous run's connections wait out TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw failed(fd);
  // "localhost" is the IPv4 loopback without asking the resolver.
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(address.port);
  endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    throw failed(fd);
  }
  socklen_t length = sizeof endpoint;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint), &length) != 0) throw failed(fd);
  return HTTPListener(fd, ntohs(endpoint.sin_port), address.port == 0);
}

HTTPListener::HTTPListener(HTTPListener&& other) noexcept
    : fd_(other.release()), port_(other.port_), portChosen_(other.portChosen_) {}

HTTPListener& HTTPListener::operator=(HTTPListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    port_ = other.port_;
    portChosen_ = other.portChosen_;
  }
  return *this;
}

HTTPListener::~HTTPListener() {
  if (fd_ >= 0) ::close(fd_);
}

void StatisticsHTTPServer::start(const std::string& bind) {
  start(HTTPListener::open(bind));
}

void StatisticsHTTPServer::start(HTTPListener listener) {
  auto acceptor = std::make_shared<tcp::acceptor>(queue_.context());
  const std::uint16_t port = listener.port();
  const bool portChosen = listener.portChosen();
  acceptor->assign(tcp::v4(), listener.release());
  std::shared_ptr<tcp::acceptor> previous;
  {
    std::lock_guard lock(core_->listenerMutex);
    previous = std::exchange(core_->listener, acceptor);
    core_->boundPort = port;
  }
  if (portChosen && core_->options.diagnostics) {
    *core_->options.diagnostics << "statistics API listening on 127.0.0.1:" << port << '\n';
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
  return core_->connections->load();
}

std::size_t StatisticsHTTPServer::transientAcceptErrors() const {
  return core_->transientAcceptErrors.load();
}

std::size_t StatisticsHTTPServer::evictedConnections() const {
  return core_->evictedConnections.load();
}

}  // namespace vantorick
