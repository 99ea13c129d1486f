#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/mining/mining_coordinator.hpp"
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
  const std::string& redactedHost() const { return client_->redactedHost(); }

 private:
  std::shared_ptr<ErgoStratumClient> client_;
  std::chrono::milliseconds flushLimit_;
};

// A client whose events reach the coordinator (held weakly) as coming from `recipient`.
inline std::shared_ptr<PoolClient> makePoolClient(
    const std::string& url, const std::string& user, const std::string& password,
    const std::weak_ptr<MiningCoordinator>& coordinator, MiningRecipient recipient,
    std::chrono::milliseconds flushLimit = PoolClient::defaultFlushLimit) {
  return std::make_shared<PoolClient>(
      ErgoStratumClient::create(url, user, password,
                                [coordinator, recipient](const StratumEventValue& event) {
                                  if (const auto strong = coordinator.lock()) {
                                    strong->handle(event, recipient);
                                  }
                                }),
      flushLimit);
}

}  // namespace vantorick
