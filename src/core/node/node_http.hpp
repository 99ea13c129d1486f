#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/node/node_api.hpp"
#include "core/stratum/pool_url.hpp"

namespace vantorick {

// Limits and credentials of every request to a node.
struct NodeHTTPOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(10);
  // An answer longer than this is cut off and refused.
  std::size_t maximumBodyBytes = 1 << 20;
  // Sent as the `api_key` header when not empty; never part of any message.
  std::string apiKey;
};

struct NodeResponse {
  long status = 0;
  std::string body;
};

// Requests to one node's REST API over one kept-alive connection (libcurl). Not thread-safe:
// one owner thread at a time.
class NodeHTTP {
 public:
  NodeHTTP(const PoolURL& url, NodeHTTPOptions options);
  ~NodeHTTP();
  NodeHTTP(const NodeHTTP&) = delete;
  NodeHTTP& operator=(const NodeHTTP&) = delete;

  // Any HTTP status is an answer; a failed transfer throws NodeError with its cause.
  NodeResponse get(const std::string& path);
  NodeResponse post(const std::string& path, const std::string& jsonBody);

 private:
  NodeResponse perform(const std::string& path, const std::string* jsonBody);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string base_;  // scheme://host:port
  NodeHTTPOptions options_;
};

}  // namespace vantorick
