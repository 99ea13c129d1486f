#include "cli/mining/console_lines.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantorick {
namespace {

struct Console {
  std::vector<std::string> printed;
  ConsoleLines::Clock::time_point now{};
  ConsoleLines lines{[this](const std::string& line) { printed.push_back(line); },
                     ConsoleLines::Settings{3, 60, [this] { return now; }}};
  void advance(double seconds) {
    now += std::chrono::duration_cast<ConsoleLines::Clock::duration>(
        std::chrono::duration<double>(seconds));
  }
};

// A flapping pool: ten disconnects a second print three lines and one summary per minute;
// other topics keep their own allowance.
TEST(ConsoleLines, AFloodIsCutToTheAllowanceAndSummedUp) {
  Console console;
  for (int i = 0; i < 10; ++i)
    console.lines.say(ConsoleTopic::disconnect, "lost " + std::to_string(i));
  console.lines.say(ConsoleTopic::rejectedShare, "rejected");
  EXPECT_EQ(console.printed, (std::vector<std::string>{"lost 0", "lost 1", "lost 2", "rejected"}));
  console.lines.flush();  // the window has not passed: nothing yet
  EXPECT_EQ(console.printed.size(), 4u);
  console.advance(60);
  console.lines.say(ConsoleTopic::disconnect, "lost again");
  ASSERT_EQ(console.printed.size(), 6u);
  EXPECT_EQ(console.printed[4], "pool: 7 more disconnects in 60 s");
  EXPECT_EQ(console.printed[5], "lost again");
}

TEST(ConsoleLines, FlushSumsUpWhatIsHeldBack) {
  Console console;
  for (int i = 0; i < 5; ++i) console.lines.say(ConsoleTopic::connectFailure, "cannot connect");
  console.advance(61);
  console.lines.flush();
  EXPECT_EQ(console.printed.back(), "pool: 2 more failed connects in 60 s");
  // At the end, what is held is summed up whatever the time.
  for (int i = 0; i < 4; ++i) console.lines.say(ConsoleTopic::protocolError, "bad line");
  console.lines.flush(/*all=*/true);
  EXPECT_EQ(console.printed.back(), "pool: 1 more protocol errors in 60 s");
  const auto size = console.printed.size();
  console.lines.flush(true);  // nothing held: nothing printed
  EXPECT_EQ(console.printed.size(), size);
}

}  // namespace
}  // namespace vantorick
