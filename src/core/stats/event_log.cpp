#include "core/stats/event_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vantorick {
namespace {

// A pipe whose reader has gone raises SIGPIPE on write. The signal is blocked in this thread
// around the write and one it raised is taken back, so that the write fails with EPIPE instead
// of ending the process.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalGuard() {
    if (raised_ && !alreadyPending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool alreadyPending_ = false;
  bool raised_ = false;
};

std::error_code lastError() {
  const int error = errno;
  return std::error_code(error != 0 ? error : EIO, std::system_category());
}

}  // namespace

std::string MinerEvent::jsonLine() const {
  const nlohmann::json document{{"schemaVersion", schemaVersion},
                                {"timestamp", isoDate(timestamp)},
                                {"sessionID", sessionID},
                                {"type", type},
                                {"fields", fields}};
  return encodeJSON(document, -1);
}

JSONLEventWriter::JSONLEventWriter(const std::optional<std::string>& path,
                                   std::ostream& diagnostics)
    : diagnostics_(diagnostics) {
  if (!path) return;
  std::lock_guard lock(mutex_);
  // Non-blocking so that a FIFO without a reader cannot hang the run. Regular files, pipes and
  // character devices (log shippers read from the last two) are accepted.
  fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0) {
    fail(lastError());
    return;
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    fail(lastError());
  } else if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
    fail(std::make_error_code(std::errc::invalid_argument));
  } else {
    regular_ = S_ISREG(status.st_mode);
    // Once open, a full pipe waits for its reader as a slow disk would.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(lastError());
  }
}

JSONLEventWriter::~JSONLEventWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void JSONLEventWriter::fail(std::error_code error) {
  failure_ = error;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  diagnostics_ << "vantorick event log: " << error.message() << '\n';
  diagnostics_.flush();
}

void JSONLEventWriter::write(const MinerEvent& event) {
  std::lock_guard lock(mutex_);
  if (failure_ || fd_ < 0) return;
  std::string line;
  try {
    line = event.jsonLine() + '\n';
  } catch (const std::exception&) {
    fail(std::make_error_code(std::errc::invalid_argument));
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail(lastError());
      return;
    }
  }
  // The size before this line: a line that fails half-way is cut off again, so the file only
  // ever holds whole lines (every writer appends under the same lock).
  struct stat before {};
  const bool sized = regular_ && ::fstat(fd_, &before) == 0;
  std::optional<PipeSignalGuard> pipeSignal;
  if (!regular_) pipeSignal.emplace();
  std::size_t written = 0;
  std::optional<std::error_code> error;
  while (written < line.size()) {
    const ssize_t result = ::write(fd_, line.data() + written, line.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && pipeSignal) pipeSignal->raised();
      error = lastError();
      break;
    }
    if (result == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    written += static_cast<std::size_t>(result);
  }
  if (error && written > 0 && sized) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, before.st_size);
  }
  pipeSignal.reset();
  ::flock(fd_, LOCK_UN);
  if (error) fail(*error);
}

std::optional<std::error_code> JSONLEventWriter::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace vantorick
