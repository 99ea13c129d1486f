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
                                   std::ostream& diagnostics, EventLogIO io)
    : path_(path), diagnostics_(diagnostics), io_(std::move(io)) {
  if (!io_.write) {
    io_.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  }
  if (!io_.now) io_.now = [] { return std::chrono::steady_clock::now(); };
  if (!path_) return;
  std::lock_guard lock(mutex_);
  open();
}

JSONLEventWriter::~JSONLEventWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void JSONLEventWriter::open() {
  // Non-blocking so that a FIFO without a reader cannot hang the run. Regular files, pipes and
  // character devices (log shippers read from the last two) are accepted.
  fd_ = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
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

void JSONLEventWriter::reopen() {
  if (!path_) return;
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  regular_ = false;
  failure_.reset();
  // A write that was failing is tried again with the next event.
  if (writeError_) retryAt_ = io_.now();
  open();
}

void JSONLEventWriter::fail(std::error_code error) {
  failure_ = error;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  diagnostics_ << "vantorick event log: " << error.message() << '\n';
  diagnostics_.flush();
}

void JSONLEventWriter::drop() {
  ++dropped_;
  if (writeError_) ++droppedSinceError_;
  if (io_.dropped) io_.dropped();
}

void JSONLEventWriter::write(const MinerEvent& event) {
  if (!path_) return;
  std::lock_guard lock(mutex_);
  if (failure_ || fd_ < 0 || (writeError_ && io_.now() < retryAt_)) {
    drop();
    return;
  }
  std::string line;
  try {
    line = event.jsonLine() + '\n';
  } catch (const std::exception&) {
    drop();
    fail(std::make_error_code(std::errc::invalid_argument));
    return;
  }
  bool broken = false;
  const auto error = append(line, broken);
  if (!error) {
    if (writeError_) {
      diagnostics_ << "vantorick event log: writing again; " << droppedSinceError_
                   << " events were dropped\n";
      diagnostics_.flush();
      writeError_.reset();
      droppedSinceError_ = 0;
    }
    return;
  }
  if (broken) {
    drop();
    fail(*error);
    return;
  }
  if (!writeError_) {
    diagnostics_ << "vantorick event log: " << error->message()
                 << "; events are dropped and writing is retried every " << retryInterval.count()
                 << " s\n";
    diagnostics_.flush();
  }
  writeError_ = error;
  retryAt_ = io_.now() + retryInterval;
  drop();
}

std::optional<std::error_code> JSONLEventWriter::append(const std::string& line, bool& broken) {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return lastError();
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
    errno = 0;
    const ssize_t result = io_.write(fd_, line.data() + written, line.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      // A pipe whose reader has gone stays broken: the writer stops.
      if (errno == EPIPE && pipeSignal) {
        pipeSignal->raised();
        broken = true;
      }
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
  return error;
}

std::optional<std::error_code> JSONLEventWriter::failure() const {
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  return writeError_;
}

std::uint64_t JSONLEventWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace vantorick
