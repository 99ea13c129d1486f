/*
 * Turns the progress of a dataset build into a line with percentage, rate and time left, and shows
 * it by rewriting a terminal's status line or by printing a line at each newly reached tenth. The
 * printer compares each report with the previous one, so reports must arrive in order.
 */
#include "cli/build_progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/stats/status_line.hpp"

namespace vantorick {
namespace {

// Rounds up, so a started second is never shown as 0, and caps the value so that the conversion
// stays in range. 59.2 gives "1 min 00 s" and 3725 gives "1 h 02 min".
std::string durationText(double seconds) {
  const auto whole = static_cast<long long>(std::ceil(std::min(seconds, 1e12)));
  char text[64];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%lld s", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole / 60 % 60);
  }
  return text;
}

}  // namespace

std::string buildProgressText(const DatasetBuildProgress& p) {
  const double fraction = std::clamp(p.fraction(), 0.0, 1.0);
  const double built =
      static_cast<double>(std::max<std::int64_t>(p.completedElements - p.initialElements, 0));
  const double rate = p.seconds > 0 ? built / p.seconds : 0;
  char head[160];
  std::snprintf(head, sizeof head, "dataset %lld: %.1f%%", static_cast<long long>(p.height),
                fraction * 100);
  std::string text = head;
  if (p.background) text += " (background build)";
  // Stops before the division by the rate below, for instance when no time has passed or nothing
  // was built yet.
  if (!(rate > 0) || !std::isfinite(rate)) return text;
  char tail[96];
  std::snprintf(tail, sizeof tail, " at %.2f M elements/s", rate / 1e6);
  text += tail;
  const double remaining =
      static_cast<double>(std::max<std::int64_t>(p.tableSize - p.completedElements, 0));
  if (remaining > 0) text += ", " + durationText(remaining / rate) + " left";
  return text;
}

void BuildProgressPrinter::operator()(const DatasetBuildProgress& progress) {
  // A new build, or the same one started over after a cancellation.
  if (progress.height != height_ || progress.tableSize != tableSize_ ||
      progress.completedElements < completed_) {
    height_ = progress.height;
    tableSize_ = progress.tableSize;
    decile_ = 0;
  }
  completed_ = progress.completedElements;
  if (statusLine_ && terminal_.isTerminal) {
    out_ << lineRewritePrefix(terminal_)
         << displayPrefix(buildProgressText(progress), terminalLineWidth(terminal_));
    out_.flush();
    out_.clear();  // a failed write never ends the build
    return;
  }
  const int decile = static_cast<int>(std::floor(std::clamp(progress.fraction(), 0.0, 1.0) * 10));
  // 0.47 gives 4 and prints if the last was 3. A jump from 0.18 to 0.52 prints one line, and
  // nothing appears below 10 %.
  if (decile <= decile_) return;
  decile_ = decile;
  err_ << buildProgressText(progress) << '\n';
  err_.flush();
  err_.clear();
}

}  // namespace vantorick
