#include "core/stratum/stratum_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <deque>
#include <future>

namespace vantorick {

namespace {
constexpr std::size_t kReadBytes = 65536;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
}  // namespace

// One transport: a TCP socket, wrapped in TLS for stratum+tls. Only touched on the queue.
struct ErgoStratumClient::Connection {
  asio::ip::tcp::resolver resolver;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  asio::steady_timer connectTimer;
  bool tls;
  std::array<std::uint8_t, kReadBytes> readBuffer{};
  std::deque<std::string> writes;  // the front one is being written
  bool closed = false;

  Connection(asio::io_context& context, asio::ssl::context& tlsContext, bool useTLS)
      : resolver(context), stream(context, tlsContext), connectTimer(context), tls(useTLS) {}

  asio::ip::tcp::socket& socket() { return stream.next_layer(); }

  void close() {
    closed = true;
    resolver.cancel();
    connectTimer.cancel();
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
                                                             Handler handler) {
  const PoolURL parsed = PoolURL::parse(url);
  return std::make_shared<ErgoStratumClient>(Private{}, parsed, std::move(user),
                                             std::move(password), std::move(handler));
}

ErgoStratumClient::ErgoStratumClient(Private, const PoolURL& url, std::string user,
                                     std::string password, Handler handler)
    : queue_(std::make_unique<SerialQueue>("dev.vantorick.stratum")),
      tls_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client)),
      url_(url),
      redactedHost_(url.redactedHost()),
      handler_(std::move(handler)),
      session_(std::move(user), std::move(password),
               StratumSession::Callbacks{[this](const StratumEventValue& event) {
                                           if (handler_) handler_(event);
                                         },
                                         [this](std::string line) { writeLine(std::move(line)); },
                                         [this] { closeConnection(); }}) {
  tls_->set_default_verify_paths();
  tls_->set_verify_mode(asio::ssl::verify_peer);
}

ErgoStratumClient::~ErgoStratumClient() {
  // Callbacks run only on the queue's thread: once it has stopped, none can run, so the
  // handler is never called after this returns. Releasing the last reference from inside
  // the handler is not supported (the thread cannot wait for itself).
  queue_->shutdown();
  if (connection_) connection_->close();
}

bool ErgoStratumClient::onQueue() const {
  return queue_->isCurrent();
}

void ErgoStratumClient::connect() {
  queue_->post([this] { startConnection(); });
}

void ErgoStratumClient::disconnect() {
  queue_->post([this] {
    closeConnection();
    session_.disconnected();
  });
}

std::int64_t ErgoStratumClient::submit(const ErgoStratumJob& job, std::uint64_t nonce) {
  if (onQueue()) return session_.submit(job, nonce);
  std::packaged_task<std::int64_t()> task(
      [this, &job, nonce] { return session_.submit(job, nonce); });
  auto result = task.get_future();
  queue_->post([&task] { task(); });
  return result.get();
}

void ErgoStratumClient::closeConnection() {
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

void ErgoStratumClient::fail(const std::string& reason,
                             const std::shared_ptr<Connection>& connection) {
  if (connection != connection_) return;
  closeConnection();
  session_.connectionFailed(reason);
}

void ErgoStratumClient::startConnection() {
  closeConnection();
  session_.connectStarted();
  auto connection = std::make_shared<Connection>(queue_->context(), *tls_, url_.tls);
  connection_ = connection;
  ErgoStratumClient* self = this;
  std::weak_ptr<Connection> weakConnection = connection;

  connection->connectTimer.expires_after(kConnectTimeout);
  connection->connectTimer.async_wait([self, weakConnection](const std::error_code& error) {
    auto c = weakConnection.lock();
    if (!c || error) return;
    self->fail("connection timed out", c);
  });

  connection->resolver.async_resolve(
      url_.host, std::to_string(url_.port),
      [self, weakConnection](const std::error_code& error,
                             asio::ip::tcp::resolver::results_type results) {
        auto c = weakConnection.lock();
        if (!c || c->closed) return;
        if (error) return self->fail(error.message(), c);
        asio::async_connect(
            c->socket(), results,
            [self, weakConnection](const std::error_code& error, const asio::ip::tcp::endpoint&) {
              auto c = weakConnection.lock();
              if (!c || c->closed) return;
              if (error) return self->fail(error.message(), c);
              auto& socket = c->socket();
              std::error_code ignored;
              socket.set_option(asio::socket_base::keep_alive(true), ignored);
              socket.set_option(asio::ip::tcp::no_delay(true), ignored);
              const int idle = 30, interval = 10, count = 3;
              setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
              setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval,
                         sizeof interval);
              setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
              if (!c->tls) return self->connectionReady(c);
              // Server verification: trust store, host name, and SNI for names.
              asio::error_code addressError;
              asio::ip::make_address(self->url_.host, addressError);
              if (addressError) {
                SSL_set_tlsext_host_name(c->stream.native_handle(), self->url_.host.c_str());
              }
              c->stream.set_verify_callback(asio::ssl::host_name_verification(self->url_.host));
              c->stream.async_handshake(asio::ssl::stream_base::client,
                                        [self, weakConnection](const std::error_code& error) {
                                          auto c = weakConnection.lock();
                                          if (!c || c->closed) return;
                                          if (error) return self->fail(error.message(), c);
                                          self->connectionReady(c);
                                        });
            });
      });
}

void ErgoStratumClient::connectionReady(const std::shared_ptr<Connection>& connection) {
  if (connection != connection_) return;
  connection->connectTimer.cancel();
  session_.connectionReady();
  if (connection == connection_) receiveNext(connection);
}

void ErgoStratumClient::receiveNext(const std::shared_ptr<Connection>& connection) {
  ErgoStratumClient* self = this;
  std::weak_ptr<Connection> weakConnection = connection;
  connection->readSome([self, weakConnection](const std::error_code& error, std::size_t bytes) {
    auto c = weakConnection.lock();
    if (!c || c != self->connection_) return;
    if (bytes > 0 && !self->session_.receive(std::span(c->readBuffer.data(), bytes))) return;
    if (c != self->connection_) return;  // the handler's events may have moved on
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
      return self->fail("remote closed connection", c);
    }
    if (error) return self->fail(error.message(), c);
    self->receiveNext(c);
  });
}

void ErgoStratumClient::writeLine(std::string line) {
  if (!connection_) return;
  connection_->writes.push_back(std::move(line));
  if (connection_->writes.size() == 1) writeNext(connection_);
}

void ErgoStratumClient::writeNext(const std::shared_ptr<Connection>& connection) {
  ErgoStratumClient* self = this;
  std::weak_ptr<Connection> weakConnection = connection;
  connection->write(connection->writes.front(),
                    [self, weakConnection](const std::error_code& error, std::size_t) {
                      auto c = weakConnection.lock();
                      if (!c || c->closed) return;
                      if (error) return self->fail(error.message(), c);
                      c->writes.pop_front();
                      if (!c->writes.empty()) self->writeNext(c);
                    });
}

}  // namespace vantorick
