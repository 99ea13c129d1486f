#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/mining/mining_coordinator.hpp"
#include "cli/mining/node_client.hpp"
#include "cli/mining/pool_failover.hpp"
#include "core/stratum/stratum_client.hpp"

namespace vantorick {

// The pool client as the coordinator holds it; a disconnect lets queued shares leave first.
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

// The user's pools in priority order, their events reaching the coordinator (held weakly). An
// http:// or https:// URL is an Ergo node: a NodeClient with `nodeOptions`.
inline std::shared_ptr<PoolFailover> makeUserPools(
    const std::vector<std::string>& urls, const std::string& user, const std::string& password,
    const std::weak_ptr<MiningCoordinator>& coordinator, PoolFailoverSettings settings,
    const StratumClientOptions& options = {}, const NodeClientOptions& nodeOptions = {}) {
  auto hosts = std::make_shared<std::vector<std::string>>();
  for (const auto& url : urls) hosts->push_back(PoolURL::parse(url).redactedHost());
  PoolFailover::Observer observer;
  observer.forward = [coordinator](const StratumEventValue& event) {
    if (const auto strong = coordinator.lock()) strong->handle(event, MiningRecipient::user);
  };
  observer.switched = [coordinator, hosts](const PoolSwitch& change) {
    if (const auto strong = coordinator.lock()) {
      strong->poolSwitched(change.from, change.to, (*hosts)[change.from], (*hosts)[change.to],
                           change.reason);
    }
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

// A client whose events reach the coordinator (held weakly) as coming from `recipient`.
inline std::shared_ptr<PoolClient> makePoolClient(
    const std::string& url, const std::string& user, const std::string& password,
    const std::weak_ptr<MiningCoordinator>& coordinator, MiningRecipient recipient,
    StratumClientOptions options = {},
    std::chrono::milliseconds flushLimit = PoolClient::defaultFlushLimit) {
  return std::make_shared<PoolClient>(ErgoStratumClient::create(
                                          url, user, password,
                                          [coordinator, recipient](const StratumEventValue& event) {
                                            if (const auto strong = coordinator.lock())
                                              strong->handle(event, recipient);
                                          },
                                          std::move(options)),
                                      flushLimit);
}

}  // namespace vantorick
