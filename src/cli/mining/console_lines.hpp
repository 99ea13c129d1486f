#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vantorick {

// What a console line is about; each topic has its own allowance.
enum class ConsoleTopic { disconnect, connectFailure, poolSwitch, rejectedShare, protocolError };

// Lines for the operator (standard error in `mine`), at most `perWindow` of each topic in
// `windowSeconds`: a flapping pool must not flood a journal. What is held back is summed up
// in one line ("N more ...") once the window has passed, or at flush.
class ConsoleLines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    int perWindow = 5;
    double windowSeconds = 60;
    std::function<Clock::time_point()> clock = Clock::now;
  };

  ConsoleLines(std::function<void(const std::string&)> print, Settings settings);
  explicit ConsoleLines(std::function<void(const std::string&)> print)
      : ConsoleLines(std::move(print), Settings{}) {}

  void say(ConsoleTopic topic, const std::string& line);
  // Summaries of windows that have passed; all of them when `all`.
  void flush(bool all = false);

 private:
  struct Window {
    std::optional<Clock::time_point> startedAt;
    int printed = 0;
    std::int64_t held = 0;
  };
  void summarize(ConsoleTopic topic, Window& window);  // under mutex_

  std::function<void(const std::string&)> print_;
  Settings settings_;
  std::mutex mutex_;
  std::array<Window, 5> windows_;
};

}  // namespace vantorick
