#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cli/mining/mining_coordinator.hpp"
#include "cli/mining/mining_rig.hpp"
#include "cli/operator_output.hpp"
#include "core/pools/pool_failover.hpp"
#include "core/stats/miner_control.hpp"

namespace vantorick {

// The operator's commands over the HTTP API, carried out on the running `mine`: the rig's
// devices held or let go, the user's pool list moved, the clean stop. Made before the HTTP
// server starts; the pools and the rig join as `mine` sets them up, and a command that needs
// one not there yet answers 503. Every accepted command is written to the event log
// (`control_command`) and told to the operator in one line.
class MineControl : public MinerControl {
 public:
  explicit MineControl(std::shared_ptr<OperatorOutput> output);

  // `pools`: the user's pool list; none for a run without one.
  void attachPools(std::shared_ptr<MiningCoordinator> coordinator,
                   std::shared_ptr<PoolFailover> pools);
  // The rig while it lives (none to let it go): returns once no command uses it any more.
  void attachRig(MiningRig* rig);

  ControlOutcome pause(std::optional<std::int64_t> device, const std::string& peer) override;
  ControlOutcome resume(std::optional<std::int64_t> device, const std::string& peer) override;
  ControlOutcome switchPool(std::size_t position, bool stay, const std::string& peer) override;
  ControlOutcome stop(const std::string& peer) override;

 private:
  ControlOutcome hold(std::optional<std::int64_t> device, bool held, const std::string& peer);
  // The event and the operator's line of an accepted command; under lock_.
  void accepted(const std::string& command, std::map<std::string, std::string> fields,
                const std::string& peer, const std::string& line);

  const std::shared_ptr<OperatorOutput> output_;
  std::mutex lock_;  // held through each command: one at a time, and the rig stays meanwhile
  std::shared_ptr<MiningCoordinator> coordinator_;  // guarded by lock_
  std::shared_ptr<PoolFailover> pools_;             // guarded by lock_
  MiningRig* rig_ = nullptr;                        // guarded by lock_
};

}  // namespace vantorick
