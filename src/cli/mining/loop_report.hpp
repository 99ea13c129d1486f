#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>

#include "cli/mining/mining_coordinator.hpp"
#include "cli/operator_output.hpp"

namespace vantorick {

// What one device's mining loop tells the event log, the statistics and the operator: every
// event names the device, and each distinct job error is said once. Used on the loop's thread.
class LoopReport {
 public:
  LoopReport(MiningCoordinator& coordinator, StatisticsStore& stats, std::int64_t device,
             std::string deviceName, std::shared_ptr<OperatorOutput> output);

  std::int64_t device() const { return device_; }
  const std::string& deviceName() const { return deviceName_; }

  void event(const std::string& type, std::map<std::string, std::string> fields);
  void state(DeviceState state, const std::optional<std::string>& error = std::nullopt);
  // A job the loop cannot mine (a failed build or search): recorded, and the loop idles until
  // the next job.
  void jobError(const std::string& message);
  // A pool's job that breaks the rules, as if the recipient active now had sent it.
  void protocolError(const std::string& text);
  // A line for the operator, redacted; nothing without an output.
  void warning(const std::string& line);

 private:
  MiningCoordinator& coordinator_;
  StatisticsStore& stats_;
  const std::int64_t device_;
  const std::string deviceName_;
  const std::shared_ptr<OperatorOutput> output_;
  std::set<std::string> reportedErrors_;
};

}  // namespace vantorick
