#include "core/stratum/stratum_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/stratum/certificate_authorities.hpp"

namespace vantorick {

namespace {
constexpr std::size_t kReadBytes = 65536;
constexpr int kKeepaliveIdleSeconds = 30;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveCount = 3;

// The cause an error of a socket or TLS operation stands for.
DisconnectCause causeOf(const std::error_code& error) {
  if (error == asio::error::connection_refused) return DisconnectCause::refused;
  if (error == asio::error::timed_out) return DisconnectCause::timeout;
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == asio::error::connection_reset || error == asio::error::connection_aborted ||
      error == asio::error::broken_pipe) {
    return DisconnectCause::closed;
  }
  if (error.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(error.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      return DisconnectCause::tlsVerification;
    }
  }
  return DisconnectCause::other;
}

}  // namespace

// One transport: a TCP socket, wrapped in TLS for stratum+tls. Only touched on the queue.
// Every pending operation's handler holds its connection, so closing one never frees memory
// an operation still uses (a TLS read writes into the stream before our handler runs).
struct ErgoStratumClient::Connection {
  std::shared_ptr<asio::ssl::context> tlsContext;
  asio::ip::tcp::resolver resolver;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  asio::steady_timer connectTimer;    // from the start to ready
  asio::steady_timer attemptTimer;    // the connect attempt to one address
  asio::steady_timer handshakeTimer;  // from ready to the authorize reply
  bool tls;
  std::array<std::uint8_t, kReadBytes> readBuffer{};
  std::deque<std::string> writes;  // the front one is being written
  bool closed = false;
  bool closeWhenWritten = false;  // detached by a flushing disconnect

  std::vector<asio::ip::tcp::endpoint> addresses;
  std::size_t attempt = 0;  // number of connect attempts started
  bool attemptPending = false;
  bool attemptTimedOut = false;
  std::error_code lastAttemptError;

  Connection(asio::io_context& context, std::shared_ptr<asio::ssl::context> tlsContext_,
             bool useTLS)
      : tlsContext(std::move(tlsContext_)),
        resolver(context),
        stream(context, *tlsContext),
        connectTimer(context),
        attemptTimer(context),
        handshakeTimer(context),
        tls(useTLS) {}

  asio::ip::tcp::socket& socket() { return stream.next_layer(); }

  void close() {
    closed = true;
    resolver.cancel();
    connectTimer.cancel();
    attemptTimer.cancel();
    handshakeTimer.cancel();
    std::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  template <typename Handler>
  void readSome(Handler&& handler) {
    if (tls) {
      stream.async_read_some(asio::buffer(readBuffer), std::forward<Handler>(handler));
    } else {
      socket().async_read_some(asio::buffer(readBuffer), std::forward<Handler>(handler));
    }
  }

  template <typename Handler>
  void write(const std::string& bytes, Handler&& handler) {
    if (tls) {
      asio::async_write(stream, asio::buffer(bytes), std::forward<Handler>(handler));
    } else {
      asio::async_write(socket(), asio::buffer(bytes), std::forward<Handler>(handler));
    }
  }
};

std::shared_ptr<ErgoStratumClient> ErgoStratumClient::create(const std::string& url,
                                                             std::string user, std::string password,
                                                             Handler handler,
                                                             StratumClientOptions options) {
  const PoolURL parsed = PoolURL::parse(url);
  // A node speaks HTTP, not Stratum: it has a client of its own.
  if (parsed.node) throw StratumError::unsupportedScheme(url.substr(0, url.find(':')));
  auto client = std::make_shared<ErgoStratumClient>(
      Private{}, parsed, std::move(user), std::move(password), std::move(handler), options);
  // An exception that escapes the work of the queue (the handler's, for instance) ends the
  // current connection instead of the process.
  client->queue_ = std::make_unique<SerialQueue>(
      "dev.vantorick.stratum",
      [weak = std::weak_ptr<ErgoStratumClient>(client)](const std::string& description) {
        if (const auto self = weak.lock()) self->failedByException(description);
      });
  return client;
}

namespace {

// A client's queue may still be releasing its TLS context while the process exits: OpenSSL
// must not tear its global locks down underneath it at exit.
std::shared_ptr<asio::ssl::context> makeClientTLSContext() {
  static const bool initialised =
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1;
  (void)initialised;
  return std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
}

}  // namespace

ErgoStratumClient::ErgoStratumClient(Private, const PoolURL& url, std::string user,
                                     std::string password, Handler handler,
                                     const StratumClientOptions& options)
    : tls_(makeClientTLSContext()),
      url_(url),
      options_(options),
      redactedHost_(url.redactedHost()),
      handler_(std::move(handler)),
      session_(std::move(user), std::move(password),
               StratumSession::Callbacks{
                   [this](const StratumEventValue& event) {
                     if (handler_) handler_(event);
                   },
                   [this](std::string line) { writeLine(std::move(line)); },
                   [this] { closeConnection(); },
                   [this](std::optional<std::uint16_t> port, double wait) {
                     if (port) url_.port = *port;
                     notBefore_ = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(wait));
                   }},
               options.pendingShareLifetime) {
  session_.setHost(url.host);
  tls_->set_default_verify_paths();
  tls_->set_verify_mode(asio::ssl::verify_peer);
  if (!options.extraCertificateAuthorityPEM.empty()) {
    // Added to the system's trust, never in its place.
    const auto read = addPEMCertificates(options.extraCertificateAuthorityPEM,
                                         SSL_CTX_get_cert_store(tls_->native_handle()));
    if (!read.error.empty()) {
      throw std::invalid_argument("the extra certificate authority text " + read.error);
    }
  }
}

ErgoStratumClient::~ErgoStratumClient() {
  // From another thread this waits for the queue's thread, so no handler runs afterwards.
  // On the queue itself (the item that held the last reference has returned) nothing queued
  // after it runs.
  queue_->shutdown();
  if (connection_) connection_->close();
}

bool ErgoStratumClient::onQueue() const {
  return queue_->isCurrent();
}

// Queued work holds the client weakly: a destroyed client's work does nothing.
template <typename Work>
void ErgoStratumClient::post(Work work) {
  queue_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (const auto self = weak.lock()) work(*self);
  });
}

void ErgoStratumClient::connect() {
  post([](ErgoStratumClient& self) { self.startConnection(); });
}

void ErgoStratumClient::disconnect() {
  post([](ErgoStratumClient& self) {
    self.closeConnection();
    self.session_.disconnected();
  });
}

void ErgoStratumClient::disconnect(std::chrono::milliseconds flushLimit) {
  post([flushLimit](ErgoStratumClient& self) {
    const auto connection = self.connection_;
    self.session_.disconnected();
    if (!connection || connection->writes.empty() || flushLimit.count() <= 0) {
      self.closeConnection();
      return;
    }
    self.connection_.reset();
    connection->closeWhenWritten = true;
    connection->handshakeTimer.expires_after(flushLimit);
    connection->handshakeTimer.async_wait([c = connection](const std::error_code& error) {
      if (!error) c->close();
    });
  });
}

namespace {

// The answer to a submission made from another thread. Only plain values cross: the waiting
// thread raises the refusal itself.
struct SubmitAnswer {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::int64_t id = 0;
  std::optional<StratumError::Parts> refusal;

  void finish(std::int64_t answerID, std::optional<StratumError::Parts> answerRefusal) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      id = answerID;
      refusal = std::move(answerRefusal);
    }
    changed.notify_all();
  }
};

// Travels with the queued work; a queue that drops the work unrun (it is stopping, the client
// is going away) answers notReady through its destruction.
struct SubmitTicket {
  std::shared_ptr<SubmitAnswer> answer;
  explicit SubmitTicket(std::shared_ptr<SubmitAnswer> a) : answer(std::move(a)) {}
  SubmitTicket(SubmitTicket&&) = default;
  SubmitTicket(const SubmitTicket&) = delete;
  ~SubmitTicket() {
    if (answer) answer->finish(0, StratumError::notReady().parts());
  }
};

}  // namespace

std::int64_t ErgoStratumClient::submit(const ErgoStratumJob& job, std::uint64_t nonce) {
  if (onQueue()) return session_.submit(job, nonce);
  if (queue_->stopped()) throw StratumError::notReady();
  auto answer = std::make_shared<SubmitAnswer>();
  post([ticket = SubmitTicket(answer), &job, nonce](ErgoStratumClient& self) {
    try {
      ticket.answer->finish(self.session_.submit(job, nonce), std::nullopt);
    } catch (const StratumError& error) {
      ticket.answer->finish(0, error.parts());
    }
  });
  std::unique_lock lock(answer->mutex);
  answer->changed.wait(lock, [&] { return answer->done; });
  if (answer->refusal) throw StratumError::fromParts(*answer->refusal);
  return answer->id;
}

void ErgoStratumClient::closeConnection() {
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

void ErgoStratumClient::fail(const std::string& reason, DisconnectCause cause,
                             const std::shared_ptr<Connection>& connection) {
  if (connection != connection_) return;
  closeConnection();
  session_.connectionFailed(reason, cause);
}

void ErgoStratumClient::failWith(const std::error_code& error,
                                 const std::shared_ptr<Connection>& connection) {
  fail(error.message(), causeOf(error), connection);
}

void ErgoStratumClient::failedByException(const std::string& description) {
  if (connection_) fail(excerpt(description), DisconnectCause::other, connection_);
}

void ErgoStratumClient::startConnection() {
  closeConnection();
  session_.connectStarted();
  auto connection = std::make_shared<Connection>(queue_->context(), tls_, url_.tls);
  connection_ = connection;
  std::weak_ptr<ErgoStratumClient> weak = weak_from_this();

  // A pool that asked to be reconnected later is not contacted before then.
  const auto delay = std::max(std::chrono::steady_clock::duration::zero(),
                              notBefore_ - std::chrono::steady_clock::now());
  connection->connectTimer.expires_after(options_.connectTimeout + delay);
  connection->connectTimer.async_wait([weak, c = connection](const std::error_code& error) {
    const auto self = weak.lock();
    if (!self || error || c->closed) return;
    self->fail("connection timed out", DisconnectCause::timeout, c);
  });

  if (delay > std::chrono::steady_clock::duration::zero()) {
    connection->attemptTimer.expires_after(delay);
    connection->attemptTimer.async_wait([weak, c = connection](const std::error_code& error) {
      const auto self = weak.lock();
      if (!self || error || c->closed) return;
      self->resolve(c);
    });
    return;
  }
  resolve(connection);
}

void ErgoStratumClient::resolve(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<ErgoStratumClient> weak = weak_from_this();
  if (options_.resolver) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The answer holds the connection weakly: a resolver that keeps it past the client must not
    // keep the connection's sockets and timers past the client's context.
    const std::weak_ptr<Connection> weakConnection = connection;
    options_.resolver(url_.host, url_.port, [weak, weakConnection, answered](Resolution r) {
      if (answered->exchange(true)) return;
      const auto self = weak.lock();
      const auto c = weakConnection.lock();
      if (!self || !c) return;
      self->post([c, r = std::move(r)](ErgoStratumClient& client) {
        if (!c->closed) client.resolved(c, r);
      });
    });
    return;
  }
  connection->resolver.async_resolve(
      url_.host, std::to_string(url_.port),
      [weak, c = connection](const std::error_code& error,
                             asio::ip::tcp::resolver::results_type results) {
        const auto self = weak.lock();
        if (!self || c->closed) return;
        Resolution resolution{error, {}};
        for (const auto& entry : results) {
          resolution.addresses.push_back(
              {entry.endpoint().address().to_string(), entry.endpoint().port()});
        }
        self->resolved(c, resolution);
      });
}

void ErgoStratumClient::resolved(const std::shared_ptr<Connection>& connection,
                                 const Resolution& resolution) {
  if (resolution.error) return fail(resolution.error.message(), DisconnectCause::dns, connection);
  for (const auto& entry : resolution.addresses) {
    std::error_code error;
    const auto address = asio::ip::make_address(entry.address, error);
    if (!error) connection->addresses.emplace_back(address, entry.port);
  }
  if (connection->addresses.empty()) {
    return fail("host name has no address", DisconnectCause::dns, connection);
  }
  connectNextAddress(connection);
}

// One address after the other, each with its own time-out within the overall one.
void ErgoStratumClient::connectNextAddress(const std::shared_ptr<Connection>& connection) {
  auto& c = *connection;
  if (c.attempt == c.addresses.size()) {
    const auto error =
        c.lastAttemptError ? c.lastAttemptError : std::make_error_code(std::errc::host_unreachable);
    return failWith(error, connection);
  }
  const auto address = c.addresses[c.attempt];
  const std::size_t attempt = ++c.attempt;
  std::error_code error;
  c.socket().close(error);
  c.socket().open(address.protocol(), error);
  if (error) {
    c.lastAttemptError = error;
    return connectNextAddress(connection);
  }
  c.attemptPending = true;
  c.attemptTimedOut = false;
  std::weak_ptr<ErgoStratumClient> weak = weak_from_this();
  c.attemptTimer.expires_after(options_.addressTimeout);
  c.attemptTimer.async_wait([connection, attempt](const std::error_code& error) {
    auto& c = *connection;
    if (error || c.closed || c.attempt != attempt || !c.attemptPending) return;
    // Closing the socket ends the attempt; its completion moves on to the next address.
    c.attemptTimedOut = true;
    std::error_code ignored;
    c.socket().close(ignored);
  });
  c.socket().async_connect(address, [weak, connection](const std::error_code& error) {
    const auto self = weak.lock();
    auto& c = *connection;
    if (!self || c.closed) return;
    c.attemptPending = false;
    c.attemptTimer.cancel();
    if (error) {
      c.lastAttemptError = c.attemptTimedOut ? asio::error::timed_out : error;
      return self->connectNextAddress(connection);
    }
    self->transportConnected(connection);
  });
}

void ErgoStratumClient::transportConnected(const std::shared_ptr<Connection>& connection) {
  auto& socket = connection->socket();
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  const int fd = socket.native_handle();
  const int idle = kKeepaliveIdleSeconds, interval = kKeepaliveIntervalSeconds,
            count = kKeepaliveCount;
  const auto userTimeout = static_cast<unsigned int>(options_.unacknowledgedTimeout.count());
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  if (!connection->tls) return connectionReady(connection);

  // Server verification: trust store, host name, and SNI for names.
  asio::error_code addressError;
  asio::ip::make_address(url_.host, addressError);
  if (addressError) {
    SSL_set_tlsext_host_name(connection->stream.native_handle(), url_.host.c_str());
  }
  connection->stream.set_verify_callback(asio::ssl::host_name_verification(url_.host));
  connection->stream.async_handshake(
      asio::ssl::stream_base::client,
      [weak = weak_from_this(), c = connection](const std::error_code& error) {
        const auto self = weak.lock();
        if (!self || c->closed) return;
        if (!error) return self->connectionReady(c);
        // The verify callback's refusal (untrusted, or for another name) is its own cause.
        const bool refused = SSL_get_verify_result(c->stream.native_handle()) != X509_V_OK;
        if (refused) return self->fail(error.message(), DisconnectCause::tlsVerification, c);
        self->failWith(error, c);
      });
}

void ErgoStratumClient::connectionReady(const std::shared_ptr<Connection>& connection) {
  if (connection != connection_) return;
  connection->connectTimer.cancel();
  // A pool that accepts the connection but never answers would otherwise leave the client
  // connected with no job and no disconnect, and nothing would reconnect.
  connection->handshakeTimer.expires_after(options_.handshakeTimeout);
  connection->handshakeTimer.async_wait(
      [weak = weak_from_this(), c = connection](const std::error_code& error) {
        const auto self = weak.lock();
        if (!self || error || c != self->connection_ || self->session_.authorized()) return;
        self->fail("pool did not answer the handshake", DisconnectCause::timeout, c);
      });
  session_.connectionReady();
  if (connection == connection_) receiveNext(connection);
}

void ErgoStratumClient::receiveNext(const std::shared_ptr<Connection>& connection) {
  connection->readSome(
      [weak = weak_from_this(), c = connection](const std::error_code& error, std::size_t bytes) {
        const auto self = weak.lock();
        if (!self || c->closed) return;
        // Let go by a flushing disconnect: what the pool still sends is read and dropped until
        // it closes, since closing with unread bytes resets the connection, and a reset drops
        // the lines still in the socket.
        const auto drain = [&] {
          if (!c->closeWhenWritten || c->closed) return;
          if (error) return c->close();
          self->receiveNext(c);
        };
        if (c != self->connection_) return drain();
        if (bytes > 0 && !self->session_.receive(std::span(c->readBuffer.data(), bytes))) {
          return drain();
        }
        if (c != self->connection_) return drain();  // the handler's events may have moved on
        if (self->session_.authorized()) c->handshakeTimer.cancel();
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
          return self->fail("remote closed connection", DisconnectCause::closed, c);
        }
        if (error) return self->failWith(error, c);
        self->receiveNext(c);
      });
}

void ErgoStratumClient::writeLine(std::string line) {
  if (!connection_) return;
  connection_->writes.push_back(std::move(line));
  if (connection_->writes.size() == 1) writeNext(connection_);
}

void ErgoStratumClient::writeNext(const std::shared_ptr<Connection>& connection) {
  connection->write(connection->writes.front(), [weak = weak_from_this(), c = connection](
                                                    const std::error_code& error, std::size_t) {
    const auto self = weak.lock();
    if (!self || c->closed) return;
    if (error && c->closeWhenWritten) return c->close();
    if (error) return self->failWith(error, c);
    c->writes.pop_front();
    if (!c->writes.empty()) {
      self->writeNext(c);
    } else if (c->closeWhenWritten) {
      // The end of the stream follows the last line; the pool closes its side once it has
      // read them, and the drain closes ours (or the flush limit does).
      std::error_code ignored;
      c->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
  });
}

}  // namespace vantorick
