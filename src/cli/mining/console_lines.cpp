/*
 * Prints a limited number of lines per topic and counts the rest. A topic's window opens with its
 * first line, and the first say() on that topic or flush() after it has passed prints the count.
 * No timer runs here, so a topic that falls silent needs flush() for its summary. The lock is held
 * while printing, so the print function must not call back into this object.
 */
#include "cli/mining/console_lines.hpp"

#include <cmath>

namespace vantorick {
namespace {

const char* plural(ConsoleTopic topic) {
  switch (topic) {
    case ConsoleTopic::disconnect:
      return "disconnects";
    case ConsoleTopic::connectFailure:
      return "failed connects";
    case ConsoleTopic::poolSwitch:
      return "pool switches";
    case ConsoleTopic::rejectedShare:
      return "rejected shares";
    case ConsoleTopic::protocolError:
      return "protocol errors";
  }
  return "lines";
}

}  // namespace

ConsoleLines::ConsoleLines(std::function<void(const std::string&)> print, Settings settings)
    : print_(std::move(print)), settings_(std::move(settings)) {}

void ConsoleLines::summarize(ConsoleTopic topic, Window& window) {
  if (window.held > 0) {
    print_("pool: " + std::to_string(window.held) + " more " + plural(topic) + " in " +
           std::to_string(static_cast<std::int64_t>(std::lround(settings_.windowSeconds))) + " s");
  }
  // Clears the start as well, so the next window opens with the next line, not at a fixed
  // interval.
  window = Window{};
}

void ConsoleLines::say(ConsoleTopic topic, const std::string& line) {
  std::lock_guard lock(mutex_);
  const auto now = settings_.clock();
  // The topic's value is the index, so windows_ needs an entry for each topic.
  Window& window = windows_[static_cast<std::size_t>(topic)];
  const auto length = std::chrono::duration<double>(settings_.windowSeconds);
  if (window.startedAt && now - *window.startedAt >= length) summarize(topic, window);
  if (!window.startedAt) window.startedAt = now;
  // With an allowance of 5, eight lines print five and leave three for the summary.
  if (window.printed < settings_.perWindow) {
    ++window.printed;
    print_(line);
  } else {
    ++window.held;
  }
}

void ConsoleLines::flush(bool all) {
  std::lock_guard lock(mutex_);
  const auto now = settings_.clock();
  const auto length = std::chrono::duration<double>(settings_.windowSeconds);
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    Window& window = windows_[i];
    if (window.startedAt && (all || now - *window.startedAt >= length)) {
      summarize(static_cast<ConsoleTopic>(i), window);
    }
  }
}

}  // namespace vantorick
