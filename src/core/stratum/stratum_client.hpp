#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace asio::ssl {
class context;
}  // namespace asio::ssl

#include "core/common/serial_queue.hpp"
#include "core/stratum/certificate_authorities.hpp"
#include "core/stratum/pool_url.hpp"
#include "core/stratum/stratum_session.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// One address a host name stands for: a numeric IPv4 or IPv6 address and a port.
struct ResolvedAddress {
  std::string address;
  std::uint16_t port = 0;
};

// What a name lookup found: the addresses in the order to try them, or the error.
struct Resolution {
  std::error_code error;
  std::vector<ResolvedAddress> addresses;
};

// Looks up `host` and calls `done` once, from any thread. The client ignores an answer that
// comes after the connection it was for has ended.
using StratumResolver = std::function<void(const std::string& host, std::uint16_t port,
                                           std::function<void(Resolution)> done)>;

// Time limits and trust of one connection.
struct StratumClientOptions {
  // Resolution, every connect attempt and the TLS handshake together.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // One TCP connect to one resolved address, so that a dead address (one member of a
  // round-robin name, broken IPv6) does not hide the others.
  std::chrono::milliseconds addressTimeout = std::chrono::seconds(5);
  // Until the pool has answered subscribe and authorize.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30);
  // TCP_USER_TIMEOUT: how long written data may stay unacknowledged. Keepalive probes are
  // not sent while data is outstanding, which is the usual state of a miner with a share in
  // flight; without this a dead pool is noticed only after the kernel's retries, ~15 minutes.
  std::chrono::milliseconds unacknowledgedTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pendingShareLifetime =
      StratumSession::defaultPendingShareLifetime;
  // Every connect looks the name up again (pools move behind DNS); the system resolver when
  // empty.
  StratumResolver resolver;
  // PEM certificates trusted in addition to the system's, for a pool with its own certificate
  // authority. Verification and the host name check stay on; check the text first with
  // pemCertificateCount.
  std::string extraCertificateAuthorityPEM;
};

// One connection to one Stratum pool over TCP or TLS. All state lives on the client's own
// serial queue ("dev.vantorick.stratum": one thread running an Asio context); the handler
// runs there, one event at a time. The client never reconnects by itself.
//
// Lifetime: queued work holds the client weakly and keeps it alive only while it runs, so
// the last reference may be released on any thread, the client's own queue (its handler)
// included. Once the client is destroyed its handler is no longer called; while a queued item
// runs, that item holds a reference, so the handler may still be called until it returns.
class ErgoStratumClient : public std::enable_shared_from_this<ErgoStratumClient> {
 public:
  using Handler = std::function<void(const StratumEventValue&)>;

  // Parses the URL (StratumError invalidURL / unsupportedScheme); does not connect. Extra
  // certificate authorities that pemCertificateCount refuses throw std::invalid_argument.
  static std::shared_ptr<ErgoStratumClient> create(const std::string& url, std::string user,
                                                   std::string password, Handler handler,
                                                   StratumClientOptions options = {});
  ~ErgoStratumClient();
  ErgoStratumClient(const ErgoStratumClient&) = delete;
  ErgoStratumClient& operator=(const ErgoStratumClient&) = delete;

  // Both return at once; the work runs on the queue.
  void connect();
  void disconnect();
  // Lines already queued (shares among them) get up to `flushLimit` to leave before the
  // connection closes; what the pool sends meanwhile is dropped unread by the session.
  void disconnect(std::chrono::milliseconds flushLimit);

  // Runs on the queue (directly when already there). Throws notReady (also when the queue no
  // longer runs work) or tooManyPendingShares.
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce);

  const std::string& redactedHost() const { return redactedHost_; }

 private:
  struct Connection;
  struct Private {};

 public:
  ErgoStratumClient(Private, const PoolURL& url, std::string user, std::string password,
                    Handler handler, const StratumClientOptions& options);

 private:
  template <typename Work>
  void post(Work work);
  void startConnection();
  void resolve(const std::shared_ptr<Connection>& connection);
  void resolved(const std::shared_ptr<Connection>& connection, const Resolution& resolution);
  void connectNextAddress(const std::shared_ptr<Connection>& connection);
  void transportConnected(const std::shared_ptr<Connection>& connection);
  void failedByException(const std::string& description);
  void closeConnection();
  void fail(const std::string& reason, DisconnectCause cause,
            const std::shared_ptr<Connection>& connection);
  void failWith(const std::error_code& error, const std::shared_ptr<Connection>& connection);
  void connectionReady(const std::shared_ptr<Connection>& connection);
  void receiveNext(const std::shared_ptr<Connection>& connection);
  void writeLine(std::string line);
  void writeNext(const std::shared_ptr<Connection>& connection);
  bool onQueue() const;

  std::unique_ptr<SerialQueue> queue_;       // declared first: its context outlives the sockets
  std::shared_ptr<asio::ssl::context> tls_;  // shared with the TLS streams made from it
  PoolURL url_;
  StratumClientOptions options_;
  std::string redactedHost_;
  Handler handler_;
  StratumSession session_;
  std::shared_ptr<Connection> connection_;             // the current one; none while idle
  std::chrono::steady_clock::time_point notBefore_{};  // set by the pool's client.reconnect
};

}  // namespace vantorick
