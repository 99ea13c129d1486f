// The one output every thread of a run writes through: whole lines, a fresh line after a
// status line shown in place, and the line streams of code that reports on an ostream.
#include "cli/operator_output.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace vantorick {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OperatorOutput, ALineAfterAStatusLineStartsOnAFreshLine) {
  std::ostringstream out;
  std::ostringstream err;
  OperatorOutput output(out, err);
  output.line("first");
  output.status(MinerSnapshot{}, "");
  output.line("second");
  output.line("third");
  // No blank line before a line that follows another line; one newline after a status line.
  EXPECT_EQ(err.str(), "first\n\nsecond\nthird\n");
  output.result("Stopped");
  EXPECT_TRUE(out.str().ends_with("\nStopped\n")) << out.str();
}

// Threads writing at once (lines, status lines, a line stream each) leave only whole lines; under
// ThreadSanitizer the streams are never written by two threads at once.
TEST(OperatorOutput, LinesFromManyThreadsStayWhole) {
  std::ostringstream out;
  std::ostringstream err;
  OperatorOutput output(out, err);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&output, t] {
      std::ostream& stream = output.lineStream();
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          output.line("thread " + std::to_string(t) + " line " + std::to_string(i));
        } else {
          stream << "thread " << t << " line " << i << '\n';
        }
        output.status(MinerSnapshot{}, "");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int whole = 0;
  for (const auto& line : linesOf(err.str())) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with("thread ") && line.find(" line ") != std::string::npos) << line;
    ++whole;
  }
  EXPECT_EQ(whole, kThreads * kLines);
}

}  // namespace
}  // namespace vantorick
