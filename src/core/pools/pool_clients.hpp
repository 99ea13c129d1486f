#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/node/node_client.hpp"
#include "core/pools/pool_failover.hpp"
#include "core/stratum/mining_client.hpp"
#include "core/stratum/pool_url.hpp"
#include "core/stratum/stratum_client.hpp"

namespace vantorick {

// Where a work source's events go.
using WorkEventHandler = std::function<void(const StratumEventValue&)>;

// A Stratum pool as a work source; a disconnect lets queued shares leave first.
class PoolClient : public MiningStratumClient {
 public:
  static constexpr std::chrono::milliseconds defaultFlushLimit{2000};

  explicit PoolClient(std::shared_ptr<ErgoStratumClient> client,
                      std::chrono::milliseconds flushLimit = defaultFlushLimit)
      : client_(std::move(client)), flushLimit_(flushLimit) {}
  void connect() override { client_->connect(); }
  void disconnect() override { client_->disconnect(flushLimit_); }
  std::int64_t submit(const ErgoStratumJob& job, std::uint64_t nonce) override {
    return client_->submit(job, nonce);
  }
  std::string host() const override { return client_->redactedHost(); }

 private:
  std::shared_ptr<ErgoStratumClient> client_;
  std::chrono::milliseconds flushLimit_;
};

// A switch of the pool list, with the redacted hosts of both pools.
struct PoolListSwitch {
  PoolSwitch change;
  std::string fromHost;
  std::string toHost;
};

// The user's pools in priority order: the active pool's events go to `events`, every switch to
// `switched`. An http:// or https:// URL is an Ergo node: a NodeClient with `nodeOptions`.
inline std::shared_ptr<PoolFailover> makePoolList(
    const std::vector<std::string>& urls, const std::string& user, const std::string& password,
    WorkEventHandler events, std::function<void(const PoolListSwitch&)> switched,
    PoolFailoverSettings settings, const StratumClientOptions& options = {},
    const NodeClientOptions& nodeOptions = {}) {
  auto hosts = std::make_shared<std::vector<std::string>>();
  for (const auto& url : urls) hosts->push_back(PoolURL::parse(url).redactedHost());
  PoolFailover::Observer observer;
  observer.forward = std::move(events);
  observer.switched = [switched = std::move(switched), hosts](const PoolSwitch& change) {
    if (switched) switched({change, (*hosts)[change.from], (*hosts)[change.to]});
  };
  return PoolFailover::create(
      urls.size(),
      [&](std::size_t position, std::function<void(const StratumEventValue&)> handler)
          -> std::shared_ptr<MiningStratumClient> {
        if (PoolURL::parse(urls[position]).node) {
          return NodeClient::create(urls[position], std::move(handler), nodeOptions);
        }
        return std::make_shared<PoolClient>(
            ErgoStratumClient::create(urls[position], user, password, std::move(handler), options));
      },
      std::move(observer), std::move(settings));
}

// One Stratum pool whose events go to `events`.
inline std::shared_ptr<PoolClient> makeStratumPool(
    const std::string& url, const std::string& user, const std::string& password,
    WorkEventHandler events, StratumClientOptions options = {},
    std::chrono::milliseconds flushLimit = PoolClient::defaultFlushLimit) {
  return std::make_shared<PoolClient>(
      ErgoStratumClient::create(url, user, password, std::move(events), std::move(options)),
      flushLimit);
}

}  // namespace vantorick
