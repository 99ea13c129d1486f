/*
 * Collects finished search batches into windows for the statistics and turns dataset builds and
 * miner snapshots into event fields, records and terminal text. Batches enter through add, which
 * returns a record when the window is full or the caller asks for it; measure computes the
 * figures, and flush also resets the window. The one value that survives a flush is the time up to
 * which wall time is already counted. The status line functions share a TerminalInfo, which
 * decides between rewriting lines in place and appending them.
 */
#include "cli/batch_window.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "core/common/number_text.hpp"
#include "core/stats/status_line.hpp"

namespace vantorick {

std::optional<BatchWindowRecord> BatchWindow::add(const SearchBatch& batch, bool flushNow) {
  nonces_ += batch.searchedNonces();
  batches_ += 1;
  // A negative GPU time counts as zero and cannot lower the sum.
  gpuSeconds_ += std::max(batch.gpuSeconds, 0.0);
  // A batch without a positive wall interval still adds its nonces and counts towards the window
  // size, but contributes no time.
  if (batch.wallEndTime > batch.wallStartTime) {
    intervals_.emplace_back(batch.wallStartTime, batch.wallEndTime);
  }
  if (batches_ >= size || flushNow) return flush();
  return std::nullopt;
}

// Sweeps the intervals in start order, adding just the part of each that lies beyond what is
// already covered; gaps add nothing. With (0, 2) and (1, 3) and an earlier window that ended at 1,
// windowSeconds is 2 + 1 = 3 and wallSeconds is 1 + 1 = 2. It sorts a copy, so a reading between
// batches changes nothing.
BatchWindowRecord BatchWindow::measure() const {
  auto intervals = intervals_;
  std::sort(intervals.begin(), intervals.end());
  BatchWindowRecord record{nonces_, gpuSeconds_, 0, 0};
  if (intervals.empty()) return record;
  double latest = intervals.front().first;
  double covered = coveredUntil_.value_or(intervals.front().first);
  for (const auto& [start, end] : intervals) {
    record.windowSeconds += std::max(end - std::max(start, latest), 0.0);
    latest = std::max(latest, end);
    record.wallSeconds += std::max(end - std::max(start, covered), 0.0);
    covered = std::max(covered, end);
  }
  return record;
}

// Divides by windowSeconds, not wallSeconds: these nonces also used the time shared with the
// previous window, and leaving that time out would inflate the rate.
std::optional<double> BatchWindow::rateSoFar() const {
  const BatchWindowRecord record = measure();
  if (record.windowSeconds <= 0) return std::nullopt;
  return static_cast<double>(record.nonces) / record.windowSeconds;
}

BatchWindowRecord BatchWindow::flush() {
  const BatchWindowRecord record = measure();
  if (!intervals_.empty()) {
    double latest = intervals_.front().first;
    for (const auto& interval : intervals_) latest = std::max(latest, interval.second);
    // Set after measure, which needs the old limit. A window without intervals leaves the limit as
    // it was.
    coveredUntil_ = latest;
  }
  nonces_ = 0;
  batches_ = 0;
  intervals_.clear();
  gpuSeconds_ = 0;
  return record;
}

std::map<std::string, std::string> datasetActivationFields(const DatasetBuild& build,
                                                           std::int64_t height) {
  return {{"height", numberText(height)},
          {"table_size", numberText(build.tableSize)},
          {"seconds", numberText(build.seconds)},
          {"gpu_seconds", numberText(build.gpuSeconds)},
          {"activation_seconds", numberText(build.activationSeconds)},
          {"prefetch_wait_seconds", numberText(build.prefetchWaitSeconds)},
          {"waited_for_prefetch", booleanText(build.waitedForPrefetch())},
          {"source", std::string(text(build.source))}};
}

DatasetActivation datasetActivation(const DatasetBuild& build) {
  return {build.height,
          build.tableSize,
          build.bytes,
          build.seconds,
          build.gpuSeconds,
          build.activationSeconds,
          build.prefetchWaitSeconds,
          build.source};
}

TerminalInfo standardOutputTerminal() {
  TerminalInfo terminal;
  terminal.isTerminal = ::isatty(STDOUT_FILENO) == 1;
  if (terminal.isTerminal) {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) terminal.columns = size.ws_col;
  }
  return terminal;
}

// Leaves the last column free so that the cursor does not wrap to the next row. Unknown width
// gives 79, and a width of 1 still gives 1.
std::size_t terminalLineWidth(const TerminalInfo& terminal) {
  return static_cast<std::size_t>(std::max((terminal.columns > 0 ? terminal.columns : 80) - 1, 1));
}

const char* lineRewritePrefix(const TerminalInfo& terminal) {
  return terminal.isTerminal ? "\r\x1b[2K" : "\r";
}

std::string statusLineBytes(const MinerSnapshot& snapshot, const std::string& suffix,
                            const TerminalInfo& terminal) {
  // Off a terminal (a journal, a log file, a pipe) each update is a line of its own: lines
  // rewritten with carriage returns would read as one endless line there.
  // A rig of several devices adds a line of its devices after the total.
  const bool rig = snapshot.devices.size() > 1;
  if (!terminal.isTerminal) {
    std::string bytes = MinerStatusLineFormatter::format(snapshot, suffix, std::nullopt) + "\n";
    if (rig) bytes.append(deviceStatusLine(snapshot)).append("\n");
    return bytes;
  }
  const std::size_t width = terminalLineWidth(terminal);
  std::string bytes(lineRewritePrefix(terminal));
  bytes.append(MinerStatusLineFormatter::format(snapshot, suffix, static_cast<long long>(width)));
  if (rig) {
    // The devices' line below, then the cursor back up: the next rewrite starts on the total.
    bytes.append("\n\x1b[2K").append(displayPrefix(deviceStatusLine(snapshot), width));
    // The cursor moves up but keeps its column; the carriage return of the next prefix takes it to
    // the start.
    bytes.append("\x1b[1A");
  }
  return bytes;
}

// Flushes because on a terminal the text ends without a newline and could otherwise stay in the
// buffer.
void printStatusLine(const MinerSnapshot& snapshot, const std::string& suffix, std::ostream& out,
                     const TerminalInfo& terminal) {
  out << statusLineBytes(snapshot, suffix, terminal);
  out.flush();
}

}  // namespace vantorick
