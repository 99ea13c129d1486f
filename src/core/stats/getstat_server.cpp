#include "core/stats/getstat_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "core/common/secret_compare.hpp"
#include "core/stats/getstat.hpp"

namespace vantorick {

using asio::ip::tcp;

namespace {

// After a closing answer, what the client still sends is read and dropped, up to this much,
// so that closing with unread input (a reset) does not destroy the answer before it is read.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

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

asio::ip::address addressOf(const std::string& host) {
  if (host == "localhost") return asio::ip::address_v4::loopback();
  return asio::ip::make_address(host);
}

}  // namespace

GetstatBind parseGetstatBind(const std::string& bind) {
  std::string_view rest(bind);
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
      throw GetstatBindError::invalidBind(bind);
    }
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 2);
    if (host.find(':') == std::string_view::npos) throw GetstatBindError::invalidBind(bind);
  } else {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) throw GetstatBindError::invalidBind(bind);
    host = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    // An IPv6 address needs its brackets: without them the port cannot be told apart.
    if (rest.find(':') != std::string_view::npos) throw GetstatBindError::invalidBind(bind);
  }
  const auto port = parsePort(rest);
  if (host.empty() || !port) throw GetstatBindError::invalidBind(bind);
  GetstatBind parsed{std::string(host), *port, false};
  std::error_code error;
  const auto address = parsed.host == "localhost"
                           ? asio::ip::address(asio::ip::address_v4::loopback())
                           : asio::ip::make_address(parsed.host, error);
  if (error) throw GetstatBindError::invalidBind(bind);
  // An IPv6 literal with a zone, or an IPv4 one written in brackets, is not accepted.
  if (address.is_v6() != bind.starts_with('[')) throw GetstatBindError::invalidBind(bind);
  parsed.loopback = address.is_loopback();
  return parsed;
}

GetstatListener GetstatListener::open(const std::string& bind, bool hasToken) {
  const GetstatBind parsed = parseGetstatBind(bind);
  if (!parsed.loopback && !hasToken) throw GetstatBindError::tokenNeeded(parsed.host);
  tcp::endpoint endpoint(addressOf(parsed.host), parsed.port);
  const auto failed = [&bind](int fd) {
    const std::error_code code(errno, std::system_category());
    if (fd >= 0) ::close(fd);
    return GetstatListenError(bind, code);
  };
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failed(fd);
  // A restarted miner binds again while the previous run's connections wait out TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw failed(fd);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    throw failed(fd);
  }
  auto length = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(fd, endpoint.data(), &length) != 0) throw failed(fd);
  endpoint.resize(length);
  const bool ipv6 = endpoint.address().is_v6();
  const std::string host = endpoint.address().to_string();
  return GetstatListener(fd, endpoint.port(), ipv6,
                         (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port()));
}

GetstatListener::GetstatListener(GetstatListener&& other) noexcept
    : fd_(other.release()),
      port_(other.port_),
      ipv6_(other.ipv6_),
      address_(std::move(other.address_)) {}

GetstatListener& GetstatListener::operator=(GetstatListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    port_ = other.port_;
    ipv6_ = other.ipv6_;
    address_ = std::move(other.address_);
  }
  return *this;
}

GetstatListener::~GetstatListener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
class Connection;
}  // namespace

struct GetstatServer::Core {
  std::shared_ptr<const StatisticsStore> store;
  GetstatServerOptions options;
  // Open connections; each connection holds the counter and counts itself down.
  std::shared_ptr<std::atomic<std::size_t>> connections =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> slowClientsClosed{0};
  std::atomic<std::size_t> linesAnswered{0};
  std::atomic<std::size_t> lockedOutConnections{0};
  // Token failures by client address, and until when an address is locked out; queue only.
  struct TokenFailures {
    std::size_t count = 0;
    std::chrono::steady_clock::time_point lockedUntil{};
  };
  std::map<asio::ip::address, TokenFailures> tokenFailures;
  // Connections in the order they were accepted; touched on the queue only.
  std::deque<std::weak_ptr<Connection>> acceptOrder;
  std::mutex listenerMutex;  // guards listener and boundPort
  std::shared_ptr<tcp::acceptor> listener;
  std::uint16_t boundPort = 0;
};

namespace {

using Core = GetstatServer::Core;

// One client; its pending operations own it. Runs on the server's queue only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::weak_ptr<Core> core, const GetstatServerOptions& options,
             std::shared_ptr<std::atomic<std::size_t>> count)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        core_(std::move(core)),
        options_(options),
        count_(std::move(count)) {
    ++*count_;
  }
  ~Connection() { --*count_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    if (const auto core = core_.lock()) core->acceptOrder.push_back(weak_from_this());
    touch();
    receive();
  }

  // Open and not in the middle of sending an answer: such a connection may make room.
  bool idle() const { return socket_.is_open() && !writing_; }
  void evict() { close(); }

 private:
  // Every line answered and every answer sent puts off the idle time-out.
  void touch() {
    timer_.expires_after(options_.idleTimeout);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->close();
    });
  }

  void receive() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const std::error_code& error, std::size_t received) {
          self->received(error, received);
        });
  }

  void received(const std::error_code& error, std::size_t count) {
    if (!socket_.is_open()) return;
    if (draining_) return drained(error, count);
    const auto core = core_.lock();
    if (!core) return close();
    buffer_.append(chunk_.data(), count);
    answerLines(*core);
    if (finishing_ || !socket_.is_open()) return;
    if (error) {
      // The client is done sending: what it asked for still goes out.
      finishing_ = true;
      if (!writing_) close();
      return;
    }
    receive();
  }

  void answerLines(Core& core) {
    std::size_t start = 0;
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n', start)) {
      const std::string_view line = std::string_view(buffer_).substr(start, end - start);
      start = end + 1;
      if (line.size() > options_.lineLimit)
        return finish(getstatErrorLine(nullptr, GetstatFault::lineTooLong));
      answer(core, line);
      if (finishing_ || !socket_.is_open()) return;
    }
    buffer_.erase(0, start);
    if (buffer_.size() > options_.lineLimit) {
      finish(getstatErrorLine(nullptr, GetstatFault::lineTooLong));
    }
  }

  void answer(Core& core, std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines
    core.linesAnswered.fetch_add(1);
    touch();
    const GetstatParsed parsed = parseGetstatRequest(line);
    const auto& request = parsed.request;
    if (parsed.fault) return send(getstatErrorLine(request.id, *parsed.fault));
    if (options_.token &&
        !(request.password && constantTimeEquals(*options_.token, *request.password))) {
      countTokenFailure(core);
      return finish(getstatErrorLine(request.id, GetstatFault::unauthorized));
    }
    if (!isGetstatMethod(request.method)) {
      return send(getstatErrorLine(request.id, GetstatFault::methodNotFound));
    }
    send(getstatResultLine(request.id, core.store->snapshot(), options_.version));
  }

  void countTokenFailure(Core& core) {
    std::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    if (error) return;
    // Bounded: a flood of addresses forgets the old ones rather than grow without end.
    if (core.tokenFailures.size() >= 4096) core.tokenFailures.clear();
    auto& failures = core.tokenFailures[peer.address()];
    if (++failures.count < options_.tokenFailureBudget) return;
    failures.count = 0;
    failures.lockedUntil = std::chrono::steady_clock::now() + options_.tokenFailureLockout;
  }

  // Sends a last answer, then closes once it is out.
  void finish(std::string line) {
    finishing_ = true;
    send(std::move(line));
  }

  void send(std::string line) {
    queuedBytes_ += line.size();
    if (queuedBytes_ > options_.writeQueueLimit) {
      // The client does not read its answers: it must not hold memory or the queue.
      if (const auto core = core_.lock()) core->slowClientsClosed.fetch_add(1);
      return close();
    }
    outgoing_.push_back(std::move(line));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    current_ = std::move(outgoing_.front());
    outgoing_.pop_front();
    asio::async_write(socket_, asio::buffer(current_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        self->written(error);
                      });
  }

  void written(const std::error_code& error) {
    writing_ = false;
    queuedBytes_ -= current_.size();
    current_.clear();
    if (error || !socket_.is_open()) return close();
    touch();
    if (!outgoing_.empty()) return writeNext();
    if (finishing_) drain();
  }

  // The answers are out: no more will be sent; the rest of the input is read and dropped
  // until the client closes, the limit or the idle time-out.
  void drain() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (draining_) return;
    draining_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    receive();
  }

  void drained(const std::error_code& error, std::size_t count) {
    drainedBytes_ += count;
    if (error || drainedBytes_ > kDrainLimit) return close();
    receive();
  }

  void close() {
    timer_.cancel();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    outgoing_.clear();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::weak_ptr<Core> core_;
  // A copy: the server (and its core) may go while a step of this connection is still queued.
  const GetstatServerOptions options_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::array<char, 16384> chunk_{};
  std::string buffer_;
  std::deque<std::string> outgoing_;
  std::string current_;
  std::size_t queuedBytes_ = 0;  // outgoing_ and current_
  std::size_t drainedBytes_ = 0;
  bool writing_ = false;
  bool finishing_ = false;
  bool draining_ = false;
};

// At the cap, the oldest connection not sending an answer makes room, so that idle clients
// cannot keep a farm monitor out. False when every connection is busy.
bool makeRoom(Core& core) {
  auto& order = core.acceptOrder;
  for (auto it = order.begin(); it != order.end(); ++it) {
    const auto connection = it->lock();
    if (connection && connection->idle()) {
      order.erase(it);
      connection->evict();
      return true;
    }
  }
  return false;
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

void accept(const std::weak_ptr<Core>& weakCore, const std::shared_ptr<tcp::acceptor>& acceptor);

bool lockedOut(Core& core, const tcp::socket& socket) {
  std::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return false;
  const auto found = core.tokenFailures.find(peer.address());
  return found != core.tokenFailures.end() &&
         found->second.lockedUntil > std::chrono::steady_clock::now();
}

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
      if (transientAcceptError(error)) return acceptLater(weakCore, acceptor);
      if (core->options.diagnostics) {
        *core->options.diagnostics << "vantorick getstat listener: " << error.message() << '\n';
      }
      std::error_code ignored;
      acceptor->close(ignored);
      return;
    }
    std::erase_if(core->acceptOrder, [](const auto& connection) { return connection.expired(); });
    if (lockedOut(*core, socket)) {
      core->lockedOutConnections.fetch_add(1);
      std::error_code ignored;
      socket.close(ignored);
      return accept(weakCore, acceptor);
    }
    if (core->connections->load() >= core->options.maximumConnections && !makeRoom(*core)) {
      std::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(std::move(socket), weakCore, core->options, core->connections)
          ->start();
    }
    accept(weakCore, acceptor);
  });
}

}  // namespace

GetstatServer::GetstatServer(std::shared_ptr<const StatisticsStore> store,
                             GetstatServerOptions options)
    : core_(std::make_shared<Core>()) {
  core_->store = std::move(store);
  core_->options = std::move(options);
}

GetstatServer::~GetstatServer() {
  stop();
  core_.reset();
  queue_.shutdown();
}

void GetstatServer::start(GetstatListener listener) {
  auto acceptor = std::make_shared<tcp::acceptor>(queue_.context());
  const std::uint16_t port = listener.port();
  const std::string address = listener.address();
  acceptor->assign(listener.ipv6() ? tcp::v6() : tcp::v4(), listener.release());
  std::shared_ptr<tcp::acceptor> previous;
  {
    std::lock_guard lock(core_->listenerMutex);
    previous = std::exchange(core_->listener, acceptor);
    core_->boundPort = port;
  }
  if (core_->options.diagnostics) {
    *core_->options.diagnostics << "getstat API listening on " << address << '\n';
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

void GetstatServer::stop() {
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

std::uint16_t GetstatServer::port() const {
  std::lock_guard lock(core_->listenerMutex);
  return core_->boundPort;
}

std::size_t GetstatServer::openConnections() const {
  return core_->connections->load();
}

std::size_t GetstatServer::slowClientsClosed() const {
  return core_->slowClientsClosed.load();
}

std::size_t GetstatServer::linesAnswered() const {
  return core_->linesAnswered.load();
}

std::size_t GetstatServer::lockedOutConnections() const {
  return core_->lockedOutConnections.load();
}

}  // namespace vantorick
