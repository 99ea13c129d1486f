#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/error.hpp"
#include "core/common/serial_queue.hpp"
#include "core/stats/statistics_store.hpp"

namespace vantorick {

class HTTPServerError : public Error {
 public:
  enum class Kind { nonLoopback, invalidBind };
  static HTTPServerError nonLoopback(const std::string& host) {
    return {Kind::nonLoopback, "Statistics API may only bind to loopback, not " + host};
  }
  static HTTPServerError invalidBind(const std::string& bind) {
    return {Kind::invalidBind, "Invalid API bind address: " + bind};
  }
  Kind kind() const { return kind_; }

 private:
  HTTPServerError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

// The loopback address could not be listened on (a port in use, no permission).
class HTTPListenError : public EnvironmentError {
 public:
  HTTPListenError(const std::string& bind, std::error_code code)
      : EnvironmentError("Statistics API cannot listen on " + bind + ": " + code.message()),
        code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// A parsed bind text: the host as given and the port.
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
};
// "host:port" after any leading colons; the host must be exactly 127.0.0.1 or localhost.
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

// A listening loopback socket, opened before a command's long work (tuning, dataset builds) so
// that a bad or busy address is reported at once; the server takes it over.
class HTTPListener {
 public:
  // Throws HTTPServerError for the bind text, HTTPListenError when it cannot be listened on.
  static HTTPListener open(const std::string& bind);
  HTTPListener(HTTPListener&& other) noexcept;
  HTTPListener& operator=(HTTPListener&& other) noexcept;
  HTTPListener(const HTTPListener&) = delete;
  HTTPListener& operator=(const HTTPListener&) = delete;
  ~HTTPListener();

  std::uint16_t port() const { return port_; }
  // Port 0 was asked for: the system chose the port.
  bool portChosen() const { return portChosen_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  HTTPListener(int fd, std::uint16_t port, bool portChosen)
      : fd_(fd), port_(port), portChosen_(portChosen) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool portChosen_ = false;
};

struct StatisticsHTTPServerOptions {
  std::chrono::milliseconds requestTimeout{5000};
  std::size_t maximumConnections = 64;
  // The device listing served at /v1/devices (a JSON array).
  std::function<nlohmann::json()> devices;
  std::ostream* diagnostics = nullptr;  // listener failures and the bound address
};

// The loopback statistics endpoint: one GET per connection, every response closes it. All
// listener and connection work runs on `queue_` ("dev.vantorick.http"); `listenerMutex_`
// guards the listener so that start and stop may be called from any thread.
class StatisticsHTTPServer {
 public:
  StatisticsHTTPServer(std::shared_ptr<const StatisticsStore> store,
                       StatisticsHTTPServerOptions options = {});
  ~StatisticsHTTPServer();
  StatisticsHTTPServer(const StatisticsHTTPServer&) = delete;
  StatisticsHTTPServer& operator=(const StatisticsHTTPServer&) = delete;

  // Throws HTTPServerError for the bind text, HTTPListenError when it cannot be listened on.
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

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  SerialQueue queue_{"dev.vantorick.http"};
};

// The response to a complete request head (up to and including its blank line).
HTTPResponse respondToRequest(std::string_view head, const StatisticsStore& store,
                              const std::function<nlohmann::json()>& devices);

bool isValidUTF8(std::string_view text);

}  // namespace vantorick
