#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "core/common/error.hpp"
#include "core/common/serial_queue.hpp"
#include "core/stats/statistics_store.hpp"

namespace vantorick {

class GetstatBindError : public Error {
 public:
  enum class Kind { invalidBind, tokenNeeded };
  static GetstatBindError invalidBind(const std::string& bind) {
    return {Kind::invalidBind, "Invalid --api-legacy-bind address: " + bind};
  }
  static GetstatBindError tokenNeeded(const std::string& host) {
    return {Kind::tokenNeeded, "--api-legacy-bind beyond loopback (" + host +
                                   ") needs an API token (VANTORICK_API_TOKEN)"};
  }
  Kind kind() const { return kind_; }

 private:
  GetstatBindError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

// The address could not be listened on (a port in use, an address not on this machine).
class GetstatListenError : public EnvironmentError {
 public:
  GetstatListenError(const std::string& bind, std::error_code code)
      : EnvironmentError("Getstat API cannot listen on " + bind + ": " + code.message()),
        code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// "host:port" or "[ipv6]:port": an IPv4 or IPv6 literal or "localhost", any port (0 lets the
// system choose).
struct GetstatBind {
  std::string host;  // as given, without brackets
  std::uint16_t port = 0;
  bool loopback = false;
};
// Throws GetstatBindError::invalidBind.
GetstatBind parseGetstatBind(const std::string& bind);

// A listening socket, opened before a command's long work so that a bad or busy address is
// reported at once; the server takes it over.
class GetstatListener {
 public:
  // Throws GetstatBindError (a bind beyond loopback without a token too) or
  // GetstatListenError.
  static GetstatListener open(const std::string& bind, bool hasToken);
  GetstatListener(GetstatListener&& other) noexcept;
  GetstatListener& operator=(GetstatListener&& other) noexcept;
  GetstatListener(const GetstatListener&) = delete;
  GetstatListener& operator=(const GetstatListener&) = delete;
  ~GetstatListener();

  std::uint16_t port() const { return port_; }
  bool ipv6() const { return ipv6_; }
  // The bound address as "host:port" ("[host]:port" for IPv6).
  const std::string& address() const { return address_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  GetstatListener(int fd, std::uint16_t port, bool ipv6, std::string address)
      : fd_(fd), port_(port), ipv6_(ipv6), address_(std::move(address)) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  std::string address_;
};

struct GetstatServerOptions {
  // When set, every request's "psw" must equal it.
  std::optional<std::string> token;
  std::size_t maximumConnections = 32;
  // A longer line gets an error and the connection closes.
  std::size_t lineLimit = 64 * 1024;
  // Answers a client has not read yet; past this the connection closes.
  std::size_t writeQueueLimit = 256 * 1024;
  // A connection that completes no line (or whose answers are not read) for this long closes.
  std::chrono::milliseconds idleTimeout{60000};
  // After this many wrong or missing tokens from one address, its connections are closed at
  // once for the lockout.
  std::size_t tokenFailureBudget = 10;
  std::chrono::milliseconds tokenFailureLockout{60000};
  std::string version;                  // field 0 of the answer, after "vantorick "
  std::ostream* diagnostics = nullptr;  // listener failures and the bound address
};

// The getstat endpoint: lines in, answers out, connections kept open for more lines. All
// listener and connection work runs on `queue_` ("dev.vantorick.getstat"); `listenerMutex`
// (inside Core) guards the listener so that start and stop may be called from any thread.
class GetstatServer {
 public:
  GetstatServer(std::shared_ptr<const StatisticsStore> store, GetstatServerOptions options = {});
  ~GetstatServer();
  GetstatServer(const GetstatServer&) = delete;
  GetstatServer& operator=(const GetstatServer&) = delete;

  void start(GetstatListener listener);
  void stop();
  // The bound port of the running listener (0 when none).
  std::uint16_t port() const;
  std::size_t openConnections() const;
  // Connections closed because their client did not read its answers.
  std::size_t slowClientsClosed() const;
  // Lines answered with a result or an error.
  std::size_t linesAnswered() const;
  // Connections refused because their address used up its token failures.
  std::size_t lockedOutConnections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  SerialQueue queue_{"dev.vantorick.getstat"};
};

}  // namespace vantorick
