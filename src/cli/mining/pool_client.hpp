#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/mining/mining_coordinator.hpp"
#include "core/pools/pool_clients.hpp"

namespace vantorick {

// The events of a work source, reaching the coordinator (held weakly) as `recipient`'s.
inline WorkEventHandler coordinatorEvents(const std::weak_ptr<MiningCoordinator>& coordinator,
                                          MiningRecipient recipient) {
  return [coordinator, recipient](const StratumEventValue& event) {
    if (const auto strong = coordinator.lock()) strong->handle(event, recipient);
  };
}

// The user's pools in priority order, their events and switches reaching the coordinator.
inline std::shared_ptr<PoolFailover> makeUserPools(
    const std::vector<std::string>& urls, const std::string& user, const std::string& password,
    const std::weak_ptr<MiningCoordinator>& coordinator, PoolFailoverSettings settings,
    const StratumClientOptions& options = {}, const NodeClientOptions& nodeOptions = {}) {
  return makePoolList(
      urls, user, password, coordinatorEvents(coordinator, MiningRecipient::user),
      [coordinator](const PoolListSwitch& change) {
        if (const auto strong = coordinator.lock()) {
          strong->poolSwitched(change.change.from, change.change.to, change.fromHost, change.toHost,
                               change.change.reason);
        }
      },
      std::move(settings), options, nodeOptions);
}

// A pool whose events reach the coordinator as `recipient`'s.
inline std::shared_ptr<PoolClient> makePoolClient(
    const std::string& url, const std::string& user, const std::string& password,
    const std::weak_ptr<MiningCoordinator>& coordinator, MiningRecipient recipient,
    StratumClientOptions options = {},
    std::chrono::milliseconds flushLimit = PoolClient::defaultFlushLimit) {
  return makeStratumPool(url, user, password, coordinatorEvents(coordinator, recipient),
                         std::move(options), flushLimit);
}

}  // namespace vantorick
