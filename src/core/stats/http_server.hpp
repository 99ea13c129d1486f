#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/error.hpp"
#include "core/common/serial_queue.hpp"
#include "core/stats/miner_control.hpp"
#include "core/stats/statistics_store.hpp"

namespace vantorick {

class HTTPServerError : public Error {
 public:
  enum class Kind { nonLoopback, invalidBind };
  static HTTPServerError nonLoopback(const std::string& host) {
    return {Kind::nonLoopback, "Statistics API may only bind to loopback without a token, not " +
                                   host +
                                   ": set VANTORICK_API_TOKEN or pass --api-token-file FILE"};
  }
  static HTTPServerError invalidBind(const std::string& bind) {
    return {Kind::invalidBind, "Invalid API bind address: " + bind};
  }
  Kind kind() const { return kind_; }

 private:
  HTTPServerError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

// The address could not be listened on (a port in use, no permission).
class HTTPListenError : public EnvironmentError {
 public:
  HTTPListenError(const std::string& bind, std::error_code code)
      : EnvironmentError("Statistics API cannot listen on " + bind + ": " + code.message()),
        code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// A parsed bind text: the host as given (without brackets) and the port.
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool loopback = false;
  // The host as a listening line shows it: "localhost" as 127.0.0.1, IPv6 in brackets.
  std::string shownHost() const;
};
// "host:port" (after any leading colons) with an IPv4 address or localhost, or "[IPv6]:port".
// Names are not resolved.
BindAddress parseBindAddress(const std::string& bind);

// One complete response for a request head, as the server sends it.
struct HTTPResponse {
  std::string status;
  std::string contentType;
  std::string body;
  // Sent after Content-Type, in this order.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string bytes() const;
};

// A listening socket, opened before a command's long work (tuning, dataset builds) so that a
// bad or busy address is reported at once; the server takes it over.
class HTTPListener {
 public:
  // Throws HTTPServerError for the bind text (an address beyond loopback needs
  // `tokenConfigured`), HTTPListenError when it cannot be listened on.
  static HTTPListener open(const std::string& bind, bool tokenConfigured = false);
  HTTPListener(HTTPListener&& other) noexcept;
  HTTPListener& operator=(HTTPListener&& other) noexcept;
  HTTPListener(const HTTPListener&) = delete;
  HTTPListener& operator=(const HTTPListener&) = delete;
  ~HTTPListener();

  std::uint16_t port() const { return port_; }
  // Port 0 was asked for: the system chose the port.
  bool portChosen() const { return portChosen_; }
  bool ipv6() const { return address_.ipv6; }
  const BindAddress& address() const { return address_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  HTTPListener(int fd, BindAddress address, std::uint16_t port, bool portChosen)
      : fd_(fd), address_(std::move(address)), port_(port), portChosen_(portChosen) {}
  int fd_ = -1;
  BindAddress address_;
  std::uint16_t port_ = 0;
  bool portChosen_ = false;
};

struct StatisticsHTTPServerOptions {
  std::chrono::milliseconds requestTimeout{5000};
  std::size_t maximumConnections = 64;
  // The device listing served at /v1/devices (a JSON array).
  std::function<nlohmann::json()> devices;
  std::ostream* diagnostics = nullptr;  // listener failures and the bound address
  // Every request but /healthz and the page's own files must carry it (Authorization: Bearer),
  // whatever the peer. None: everyone is answered (loopback binds only) and control is disabled.
  std::optional<std::string> token;
  // The target of the POST /v1/control/ routes, called on the server's queue: it must not wait
  // for the server. None: those routes answer 403.
  std::shared_ptr<MinerControl> control;
  // An address that sent this many wrong or missing tokens within the window is answered 429
  // until its oldest failure leaves the window.
  std::size_t failureBudget = 5;
  std::chrono::seconds failureWindow{60};
  // The failure budget's clock; the steady clock when empty (tests bring their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The statistics endpoint: one request per connection, every response closes it. All
// listener and connection work runs on `queue_` ("dev.vantorick.http"); `listenerMutex_`
// guards the listener so that start and stop may be called from any thread.
class StatisticsHTTPServer {
 public:
  StatisticsHTTPServer(std::shared_ptr<const StatisticsStore> store,
                       StatisticsHTTPServerOptions options = {});
  ~StatisticsHTTPServer();
  StatisticsHTTPServer(const StatisticsHTTPServer&) = delete;
  StatisticsHTTPServer& operator=(const StatisticsHTTPServer&) = delete;

  // Throws HTTPServerError for the bind text (beyond loopback only with a token),
  // HTTPListenError when it cannot be listened on.
  void start(const std::string& bind);
  void start(HTTPListener listener);
  void stop();
  // The bound port of the running listener (0 when none).
  std::uint16_t port() const;
  // Connections currently open.
  std::size_t openConnections() const;
  // Accept failures that only paused accepting (out of descriptors, aborted connections).
  std::size_t transientAcceptErrors() const;
  // Connections closed before their request to make room at the connection cap.
  std::size_t evictedConnections() const;
  // Requests refused for a wrong or missing token (401) and for an exhausted budget (429).
  std::size_t unauthorizedRequests() const;
  std::size_t throttledRequests() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  SerialQueue queue_{"dev.vantorick.http"};
};

// The response to a complete GET request head (up to and including its blank line), once the
// request has been let in.
HTTPResponse respondToRequest(std::string_view head, const StatisticsStore& store,
                              const std::function<nlohmann::json()>& devices);

bool isValidUTF8(std::string_view text);

}  // namespace vantorick
