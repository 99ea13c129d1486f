#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "core/stats/json_text.hpp"

namespace vantorick {

struct MinerEvent {
  MinerEvent(std::string sessionID, std::string type, std::map<std::string, std::string> fields)
      : timestamp(WallClock::now()),
        sessionID(std::move(sessionID)),
        type(std::move(type)),
        fields(std::move(fields)) {}

  std::int64_t schemaVersion = 1;
  WallTime timestamp;
  std::string sessionID;
  std::string type;
  std::map<std::string, std::string> fields;

  // One compact JSON line without its line feed; invalid UTF-8 is replaced.
  std::string jsonLine() const;
};

// Appends events as JSON lines to one file, pipe or character device, each line whole under an
// exclusive flock.
// Inert without a path; after the first failure it reports once on `diagnostics` and drops
// every later event. Any thread may write: `mutex_` serialises encode, lock and write.
class JSONLEventWriter {
 public:
  explicit JSONLEventWriter(const std::optional<std::string>& path, std::ostream& diagnostics);
  ~JSONLEventWriter();
  JSONLEventWriter(const JSONLEventWriter&) = delete;
  JSONLEventWriter& operator=(const JSONLEventWriter&) = delete;

  void write(const MinerEvent& event);
  std::optional<std::error_code> failure() const;

 private:
  void fail(std::error_code error);  // under mutex_

  std::ostream& diagnostics_;
  mutable std::mutex mutex_;  // guards fd_, failure_ and writes to diagnostics_
  int fd_ = -1;
  bool regular_ = false;  // else a pipe or character device: nothing to size or cut back
  std::optional<std::error_code> failure_;
};

}  // namespace vantorick
