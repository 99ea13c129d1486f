/*
 * Carries out operator commands on the rig, the pool list and the coordinator, and turns each
 * result into an HTTP status with a one-line JSON body. A command takes lock_, answers 503 while a
 * part it needs is not attached, then acts, records itself through accepted() and answers 200;
 * stop() alone records before it acts. Refused commands return early and so leave no event.
 * Pausing and resuming share one path, hold(), which differs in wording and in the extra list of
 * devices that stay paused.
 */
#include "cli/mining/mine_control.hpp"

#include <nlohmann/json.hpp>

#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

ControlOutcome answer(int status, const nlohmann::json& body) {
  return {status, body.dump() + "\n"};
}

ControlOutcome refused(int status, const std::string& reason) {
  return answer(status, {{"error", reason}});
}

ControlOutcome notYet(const std::string& what) {
  return refused(503, what + " not set up yet: try again in a moment");
}

// The separator depends on text being empty only before the first index, so {0, 1} gives "0, 1".
std::string deviceList(const std::vector<std::int64_t>& devices) {
  std::string text;
  for (const auto index : devices) {
    text.append(text.empty() ? "" : ", ").append(std::to_string(index));
  }
  return text;
}

// "device 1" or "devices 0, 1"; "no device" when the list is empty.
std::string devicesText(const std::vector<std::int64_t>& devices) {
  if (devices.empty()) return "no device";
  return (devices.size() == 1 ? "device " : "devices ") + deviceList(devices);
}

}  // namespace

MineControl::MineControl(std::shared_ptr<OperatorOutput> output) : output_(std::move(output)) {}

void MineControl::attachPools(std::shared_ptr<MiningCoordinator> coordinator,
                              std::shared_ptr<PoolFailover> pools) {
  std::lock_guard guard(lock_);
  coordinator_ = std::move(coordinator);
  pools_ = std::move(pools);
}

void MineControl::attachRig(MiningRig* rig) {
  std::lock_guard guard(lock_);
  rig_ = rig;
}

// Uses coordinator_ unchecked, so a caller must have ruled out null first. The command and peer
// entries are set here and replace any the caller put under those keys.
void MineControl::accepted(const std::string& command, std::map<std::string, std::string> fields,
                           const std::string& peer, const std::string& line) {
  fields["command"] = command;
  fields["peer"] = peer;
  coordinator_->writeEvent("control_command", std::move(fields));
  if (output_) output_->line(coordinator_->redact("control: " + line + " (asked by " + peer + ")"));
}

ControlOutcome MineControl::pause(std::optional<std::int64_t> device, const std::string& peer) {
  return hold(device, true, peer);
}

ControlOutcome MineControl::resume(std::optional<std::int64_t> device, const std::string& peer) {
  return hold(device, false, peer);
}

ControlOutcome MineControl::hold(std::optional<std::int64_t> device, bool held,
                                 const std::string& peer) {
  std::lock_guard guard(lock_);
  if (!coordinator_ || !rig_) return notYet("the devices are");
  const std::string command = held ? "pause" : "resume";
  const OperatorHoldChange change = rig_->holdByOperator(device, held);
  // Only a named device may come back as unknown: the refusal reads *device, which needs a value.
  if (!change.known) {
    return refused(404, "no device " + std::to_string(*device) + ": the rig mines on " +
                            devicesText(rig_->deviceIndices()));
  }
  std::map<std::string, std::string> fields;
  if (device) fields["device"] = numberText(*device);
  const std::string asked = device ? "device " + std::to_string(*device) : "every device";
  std::string line;
  // A command that changes nothing still succeeds: it is logged and answers 200 with an empty
  // "changed" list.
  if (held) {
    line = change.changed.empty() ? asked + " already paused"
                                  : devicesText(change.changed) + " paused";
  } else {
    line = change.changed.empty() ? asked + " was not paused"
                                  : devicesText(change.changed) + " resumed";
    // A resume can succeed in part: with changed {0} and stillHeld {1} the line reads "device 0
    // resumed; device 1 still at the temperature limit".
    if (!change.stillHeld.empty()) {
      line += "; " + devicesText(change.stillHeld) + " still at the temperature limit";
    }
  }
  accepted(command, std::move(fields), peer, line);
  nlohmann::json body{{"command", command}, {"changed", change.changed}};
  if (device) body["device"] = *device;
  if (!held) body["still_paused"] = change.stillHeld;
  return answer(200, body);
}

ControlOutcome MineControl::switchPool(std::size_t position, bool stay, const std::string& peer) {
  std::lock_guard guard(lock_);
  if (!coordinator_) return notYet("the pools are");
  if (!pools_ || pools_->size() < 2) {
    return refused(409, "--pool names a single pool: there is no other to move to");
  }
  // Zero has to be refused before the subtraction below, since position is unsigned and 0 - 1
  // would wrap to a huge index.
  if (position < 1 || position > pools_->size()) {
    return refused(404, "no pool " + std::to_string(position) + ": --pool lists " +
                            std::to_string(pools_->size()) + " (positions from 1)");
  }
  // Operators count from 1 and the pool list from 0, so position 2 becomes switchTo(1). A false
  // result means that pool was already in use, which is still an accepted command.
  const bool moved = pools_->switchTo(position - 1, stay);
  const std::string where = "pool " + std::to_string(position);
  accepted(
      "pool",
      {{"position", numberText(static_cast<std::int64_t>(position))},
       {"stay", stay ? "true" : "false"}},
      peer,
      (moved ? "moving to " + where : "already on " + where) + (stay ? ", staying there" : ""));
  return answer(200,
                {{"command", "pool"}, {"position", position}, {"stay", stay}, {"moved", moved}});
}

ControlOutcome MineControl::stop(const std::string& peer) {
  std::lock_guard guard(lock_);
  if (!coordinator_) return notYet("the pools are");
  // The event goes first: the session's end follows it in the log.
  accepted("stop", {}, peer, "stopping");
  // This runs the work observers on this thread while lock_ is held, so an observer must not call
  // back into MineControl: the mutex is not recursive.
  coordinator_->stop();
  return answer(200, {{"command", "stop"}});
}

}  // namespace vantorick
