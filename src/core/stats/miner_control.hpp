#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorick {

// What a control command came to: an HTTP status and the text (or JSON) of the answer.
struct ControlOutcome {
  int status = 200;
  std::string body;
};

// Steering a running miner from outside (the HTTP API's control routes). `peer` is the address
// of the client that asked, for the event log and the operator's line. Any thread.
class MinerControl {
 public:
  virtual ~MinerControl() = default;
  // All devices when `device` is empty; taking effect between batches.
  virtual ControlOutcome pause(std::optional<std::int64_t> device, const std::string& peer) = 0;
  virtual ControlOutcome resume(std::optional<std::int64_t> device, const std::string& peer) = 0;
  // Moves to pool `position` (from 1, as --pool lists them) now; `stay` keeps it there instead of
  // returning to the first pool by the list's rules.
  virtual ControlOutcome switchPool(std::size_t position, bool stay, const std::string& peer) = 0;
  // The same clean stop as SIGINT.
  virtual ControlOutcome stop(const std::string& peer) = 0;
};

}  // namespace vantorick
