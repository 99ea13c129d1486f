#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

// Where the writer's writes and time come from; empty members use ::write and the steady clock.
// Tests make writes fail (a full disk) and set "30 s later" without waiting.
struct EventLogIO {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Called with every event that could not be written, under the writer's lock.
  std::function<void()> dropped;
};

// Appends events as JSON lines to one file, pipe or character device, each line whole under an
// exclusive flock.
// Inert without a path. An open failure or a FIFO whose reader went away disables it (one
// message on `diagnostics`) until reopen(). A failed write (a full disk) drops its line whole
// and is retried at most every `retryInterval`; events in between are dropped without touching
// the file. Every dropped event is counted. One message when writing fails, one when it
// recovers. Any thread may write: `mutex_` serialises encode, lock and write.
class JSONLEventWriter {
 public:
  static constexpr std::chrono::seconds retryInterval{30};

  explicit JSONLEventWriter(const std::optional<std::string>& path, std::ostream& diagnostics,
                            EventLogIO io = {});
  ~JSONLEventWriter();
  JSONLEventWriter(const JSONLEventWriter&) = delete;
  JSONLEventWriter& operator=(const JSONLEventWriter&) = delete;

  void write(const MinerEvent& event);
  // Closes and opens the path again (after log rotation: renamed or deleted, it is created
  // anew), with the checks of the first open; a failed writer gets a fresh start.
  void reopen();
  std::optional<std::error_code> failure() const;
  std::uint64_t dropped() const;

 private:
  void open();                       // under mutex_
  void fail(std::error_code error);  // under mutex_: disabled until reopen
  void drop();                       // under mutex_
  std::optional<std::error_code> append(const std::string& line, bool& broken);  // under mutex_

  const std::optional<std::string> path_;
  std::ostream& diagnostics_;
  EventLogIO io_;
  mutable std::mutex mutex_;  // guards every field below and writes to diagnostics_
  int fd_ = -1;
  bool regular_ = false;  // else a pipe or character device: nothing to size or cut back
  std::optional<std::error_code> failure_;     // disabled
  std::optional<std::error_code> writeError_;  // the last write failed; retried at retryAt_
  std::chrono::steady_clock::time_point retryAt_{};
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedSinceError_ = 0;
};

}  // namespace vantorick
