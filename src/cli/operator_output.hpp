#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "cli/batch_window.hpp"
#include "cli/build_progress.hpp"

namespace vantorick {

// Everything the operator reads while a command runs: lines on standard error, the status line
// and the build progress on standard output. Every thread writes through the one lock, so lines
// never interleave; a line that follows a status line shown in place starts on a fresh line.
class OperatorOutput {
 public:
  OperatorOutput(std::ostream& out, std::ostream& err, TerminalInfo terminal = {},
                 bool statusLine = true);
  // Lines only, each handed to `lines` under the lock (for code that embeds a run, and tests);
  // the status line and build progress go nowhere.
  explicit OperatorOutput(std::function<void(const std::string&)> lines);
  OperatorOutput(const OperatorOutput&) = delete;
  OperatorOutput& operator=(const OperatorOutput&) = delete;

  // A line for the operator (standard error).
  void line(const std::string& text);
  // The status line (rewritten in place on a terminal; standard output).
  void status(const MinerSnapshot& snapshot, const std::string& suffix);
  // A foreground dataset build's progress.
  void buildProgress(const DatasetBuildProgress& progress);
  DatasetBuildProgressHandler buildProgressHandler() {
    return [this](const DatasetBuildProgress& progress) { buildProgress(progress); };
  }
  // A line on standard output that ends whatever the status line shows ("Stopped").
  void result(const std::string& text);
  // Runs `write` with both streams under the lock (a command's own report).
  void write(const std::function<void(std::ostream& out, std::ostream& err)>& write);

  // A stream for code that reports on an ostream (the event log, the HTTP listener): each
  // complete line it receives becomes a line(). One stream per writer; it lives as long as this.
  std::ostream& lineStream();

  const TerminalInfo& terminal() const { return terminal_; }

 private:
  std::ostream discard_{nullptr};  // before the references that may name it
  std::function<void(const std::string&)> lines_;
  std::ostream& out_;
  std::ostream& err_;
  const TerminalInfo terminal_;
  std::mutex mutex_;
  BuildProgressPrinter progress_;  // guarded by mutex_
  bool statusShown_ = false;       // the last write to out_ left a line open; guarded by mutex_
  std::mutex streamsMutex_;
  std::vector<std::unique_ptr<std::ostream>> streams_;  // guarded by streamsMutex_
};

}  // namespace vantorick
