#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli/batch_window.hpp"
#include "core/gpu/solver.hpp"

namespace vantorick {

// "dataset 1900000: 42.0% at 1.25 M elements/s, 12 s left": the rate counts the elements
// built since the call began.
std::string buildProgressText(const DatasetBuildProgress& progress);

// Shows foreground dataset builds, which take minutes on slow devices. On a terminal the
// status line is rewritten with the build's progress; otherwise one line per 10 % goes to
// standard error, so that standard output keeps only what it held before. Used from the
// building thread only.
class BuildProgressPrinter {
 public:
  BuildProgressPrinter(std::ostream& out, std::ostream& err, TerminalInfo terminal, bool statusLine)
      : out_(out), err_(err), terminal_(terminal), statusLine_(statusLine) {}

  void operator()(const DatasetBuildProgress& progress);
  DatasetBuildProgressHandler handler() {
    return [this](const DatasetBuildProgress& p) { (*this)(p); };
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  const TerminalInfo terminal_;
  const bool statusLine_;
  std::int64_t height_ = -1;
  std::int64_t tableSize_ = -1;
  std::int64_t completed_ = 0;
  int decile_ = 0;
};

}  // namespace vantorick
