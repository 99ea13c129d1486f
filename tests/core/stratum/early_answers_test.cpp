#include "core/stratum/early_answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorick {
namespace {

TEST(EarlyAnswers, KeepsAnAnswerOnlyWhileASendIsUnderWay) {
  EarlyAnswers<int, std::string> answers(8);
  EXPECT_FALSE(answers.keep(1, "stray"));  // nothing being sent: a stray answer
  EXPECT_EQ(answers.size(), 0u);
  answers.sendStarted();
  EXPECT_TRUE(answers.sending());
  EXPECT_TRUE(answers.keep(1, "accepted"));
  EXPECT_FALSE(answers.keep(1, "again"));  // the first answer for an id stands
  EXPECT_EQ(answers.take(1), "accepted");
  EXPECT_EQ(answers.take(1), std::nullopt);  // taken once
  EXPECT_EQ(answers.take(2), std::nullopt);
  answers.sendEnded();
  EXPECT_FALSE(answers.sending());
}

// Two sends overlap: the answers stay until the last one ends, then go.
TEST(EarlyAnswers, TheLastSendToEndDropsWhatNobodyClaimed) {
  EarlyAnswers<int> answers(8);
  answers.sendStarted();
  answers.sendStarted();
  EXPECT_TRUE(answers.keep(7, {}));
  answers.sendEnded();
  EXPECT_EQ(answers.size(), 1u);
  answers.sendEnded();
  EXPECT_EQ(answers.size(), 0u);
  answers.sendEnded();  // one end too many never goes below zero
  answers.sendStarted();
  EXPECT_TRUE(answers.sending());
  EXPECT_EQ(answers.take(7), std::nullopt);
}

TEST(EarlyAnswers, KeepsAtMostItsCapacity) {
  EarlyAnswers<int> answers(2);
  answers.sendStarted();
  EXPECT_TRUE(answers.keep(1, {}));
  EXPECT_TRUE(answers.keep(2, {}));
  EXPECT_FALSE(answers.keep(3, {}));
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers.take(2).has_value());
  EXPECT_TRUE(answers.keep(3, {}));
}

// A new connection drops the old one's answers; a send still under way stays counted.
TEST(EarlyAnswers, ClearingKeepsTheSendsUnderWay) {
  EarlyAnswers<std::pair<int, int>, int> answers(4);
  answers.sendStarted();
  EXPECT_TRUE(answers.keep({1, 5}, 10));
  answers.clear();
  EXPECT_EQ(answers.take({1, 5}), std::nullopt);
  EXPECT_TRUE(answers.sending());
  EXPECT_TRUE(answers.keep({2, 5}, 20));
  EXPECT_EQ(answers.take({1, 5}), std::nullopt);  // keyed by the whole key
  EXPECT_EQ(answers.take({2, 5}), 20);
}

}  // namespace
}  // namespace vantorick
