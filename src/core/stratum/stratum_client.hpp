#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace asio::ssl {
class context;
}  // namespace asio::ssl

#include "core/common/serial_queue.hpp"
#include "core/stratum/pool_url.hpp"
#include "core/stratum/stratum_session.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// One connection to one Stratum pool over TCP or TLS. All state lives on the client's own
// serial queue ("dev.vantorick.stratum": one thread running an Asio context); the handler
// runs there, one event at a time. The client never reconnects by itself.
class ErgoStratumClient : public std::enable_shared_from_this<ErgoStratumClient> {
 public:
  using Handler = std::function<void(const StratumEventValue&)>;

  // Parses the URL (StratumError invalidURL / unsupportedScheme); does not connect.
  static std::shared_ptr<ErgoStratumClient> create(const std::string& url, std::string user,
                                                   std::string password, Handler handler);
  ~ErgoStratumClient();
  ErgoStratumClient(const ErgoStratumClient&) = delete;
  ErgoStratumClient& operator=(const ErgoStratumClient&) = delete;

  // Both return at once; the work runs on the queue.
  void connect();
  void disconnect();

  // Runs on the queue (directly when already there). Throws notReady or tooManyPendingShares.
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce);

  const std::string& redactedHost() const { return redactedHost_; }

 private:
  struct Connection;
  struct Private {};

 public:
  ErgoStratumClient(Private, const PoolURL& url, std::string user, std::string password,
                    Handler handler);

 private:
  void startConnection();
  void closeConnection();
  void fail(const std::string& reason, const std::shared_ptr<Connection>& connection);
  void connectionReady(const std::shared_ptr<Connection>& connection);
  void receiveNext(const std::shared_ptr<Connection>& connection);
  void writeLine(std::string line);
  void writeNext(const std::shared_ptr<Connection>& connection);
  bool onQueue() const;

  std::unique_ptr<SerialQueue> queue_;  // declared first: its context outlives the sockets
  std::unique_ptr<asio::ssl::context> tls_;
  PoolURL url_;
  std::string redactedHost_;
  Handler handler_;
  StratumSession session_;
  std::shared_ptr<Connection> connection_;  // the current one; none while idle
};

}  // namespace vantorick
