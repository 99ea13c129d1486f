/*
 * Carries one mining loop's messages to the coordinator, the statistics store and the operator's
 * output, with operator lines redacted on the way.
 */
#include "cli/mining/loop_report.hpp"

#include "core/common/number_text.hpp"

namespace vantorick {

LoopReport::LoopReport(MiningCoordinator& coordinator, StatisticsStore& stats, std::int64_t device,
                       std::string deviceName, std::shared_ptr<OperatorOutput> output)
    : coordinator_(coordinator),
      stats_(stats),
      device_(device),
      deviceName_(std::move(deviceName)),
      output_(std::move(output)) {}

void LoopReport::event(const std::string& type, std::map<std::string, std::string> fields) {
  // Replaces a "device" entry the caller may have put in fields.
  fields["device"] = numberText(device_);
  coordinator_.writeEvent(type, std::move(fields));
}

void LoopReport::state(DeviceState state, const std::optional<std::string>& error) {
  stats_.setDeviceState(device_, state, error);
}

// A repeated message still updates the statistics and writes an event; only the operator's line is
// held back, through the set of messages already printed.
void LoopReport::jobError(const std::string& message) {
  stats_.update([&](MinerSnapshot& s) { s.lastError = message; });
  state(DeviceState::failed, message);
  event("error", {{"message", message}});
  // Otherwise only the statistics would say why the loop idles until the next job.
  if (output_ && reportedErrors_.insert(message).second) {
    output_->line("error: " + coordinator_.redact(message));
  }
}

void LoopReport::protocolError(const std::string& text) {
  // The recipient is looked up at the time of the call, so report the error before the active pool
  // can change.
  coordinator_.handle(StratumEvent::ProtocolError{text}, coordinator_.activeRecipient());
}

void LoopReport::warning(const std::string& line) {
  if (output_) output_->line("warning: " + coordinator_.redact(line));
}

}  // namespace vantorick
