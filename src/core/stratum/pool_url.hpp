#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorick {

// A pool address: scheme://[userinfo@]host:port[/path]; only host, port and TLS are kept.
// http:// and https:// name an Ergo node's REST API (solo mining): no path but "/".
struct PoolURL {
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 0;
  bool tls = false;
  bool node = false;

  // "host:port", IPv6 hosts in brackets: no scheme, credentials or path.
  std::string redactedHost() const;

  // Throws StratumError invalidURL (the whole text) or unsupportedScheme (as written).
  static PoolURL parse(std::string_view text);
};

}  // namespace vantorick
