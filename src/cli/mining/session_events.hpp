#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/stats/event_log.hpp"
#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// The session's event records, with every secret taken out of the texts that may quote one.
// Written from any thread; the coordinator takes its own lock before this one, never after.
class SessionEvents {
 public:
  SessionEvents(std::shared_ptr<JSONLEventWriter> writer, std::string sessionID,
                const std::vector<std::string>& sensitiveValues);

  // Redacts the "message", "reason" and "id" fields; nothing is written after `finish`.
  void write(const std::string& type, std::map<std::string, std::string> fields);
  // The last record of the session, written once; later records are dropped.
  void finish(const std::string& type, std::map<std::string, std::string> fields);
  // Every sensitive value, and its percent-encoded form, becomes "[redacted]".
  std::string redact(const std::string& text) const;

  static std::map<std::string, std::string> recipientFields(MiningRecipient recipient);

 private:
  const std::shared_ptr<JSONLEventWriter> writer_;
  const std::string sessionID_;
  const std::vector<std::string> sensitiveValues_;  // longest first
  std::mutex lock_;
  bool finished_ = false;  // guarded by lock_
};

}  // namespace vantorick
