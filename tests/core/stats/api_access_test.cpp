/*
 * Checks how an API token is obtained, how a request's header is matched against it, and how
 * repeated failures from one address are held back. The token comes from a file or from a
 * variable's value, and the file takes precedence. The fixture gives each file test a directory of
 * its own. The budget tests pass in their own time points, so they cover minutes without waiting
 * and do not depend on the machine's speed.
 */
#include "core/stats/api_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vantorick {
namespace {

namespace fs = std::filesystem;

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    directory_ = fs::temp_directory_path() /
                 ("vantorick-token-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    const auto path = (directory_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode changes. The order matters for mode 0400, which would stop an ordinary user from
    // opening the file for writing. The mode is set by chmod because the umask could clear bits at
    // creation, such as the group write bit of 0620.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path directory_;
};

TEST_F(TokenFile, AnOwnerOnlyFileGivesItsTokenWithoutTheLineBreak) {
  for (const std::string content : {"s3cret-Token_1", "s3cret-Token_1\n", "s3cret-Token_1\r\n"}) {
    const auto path = write("token", content, 0600);
    EXPECT_EQ(readAPIToken(nullptr, path), "s3cret-Token_1");
    // The file wins over the variable.
    EXPECT_EQ(readAPIToken("other", path), "s3cret-Token_1");
  }
  // The owner's write bit is not required.
  EXPECT_EQ(readAPIToken(nullptr, write("read-only", "abc", 0400)), "abc");
}

TEST_F(TokenFile, RefusalsSayWhyAndNeverShowTheToken) {
  const std::string token = "do-not-print-me";
  struct Case {
    std::string what;
    std::optional<std::string> path;
    const char* variable;
    APITokenError::Kind kind;
    std::string message;
  };
  // These three files hold the real token, which gives the search for it in the error text
  // something to find. Mode 0620 shows that write access for the group is enough for a refusal,
  // even without read access.
  const auto group = write("group", token, 0640);
  const auto other = write("other", token, 0604);
  const auto groupWrite = write("group-write", token, 0620);
  const auto spaced = write("spaced", "two words", 0600);
  // Only a line break, so nothing is left once it is removed. An empty file is an error, while an
  // empty variable means that no token is set.
  const auto empty = write("empty", "\n", 0600);
  const auto missing = (directory_ / "missing").string();
  const Case cases[] = {
      {"group may read", group, nullptr, APITokenError::Kind::shared,
       "The API token file " + group + " must not be accessible to group or others (chmod 600 it)"},
      {"others may read", other, nullptr, APITokenError::Kind::shared,
       "The API token file " + other + " must not be accessible to group or others (chmod 600 it)"},
      {"group may write", groupWrite, nullptr, APITokenError::Kind::shared,
       "The API token file " + groupWrite +
           " must not be accessible to group or others (chmod 600 it)"},
      {"no such file", missing, nullptr, APITokenError::Kind::unreadable,
       "Cannot read the API token file " + missing + ": No such file or directory"},
      {"a folder", directory_.string(), nullptr, APITokenError::Kind::unreadable,
       "Cannot read the API token file " + directory_.string() + ": not a regular file"},
      {"a space inside", spaced, nullptr, APITokenError::Kind::invalid,
       "The API token from " + spaced +
           " must be 1 to 1024 printable ASCII characters without spaces"},
      {"an empty file", empty, nullptr, APITokenError::Kind::invalid,
       "The API token from " + empty +
           " must be 1 to 1024 printable ASCII characters without spaces"},
      {"a variable with a line break", std::nullopt, "abc\ndef", APITokenError::Kind::invalid,
       "The API token from VANTORICK_API_TOKEN must be 1 to 1024 printable ASCII characters "
       "without spaces"},
  };
  for (const auto& c : cases) {
    try {
      readAPIToken(c.variable, c.path);
      // Records the failure and goes on, so one accepted case does not hide the cases after it.
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const APITokenError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.what;
      EXPECT_EQ(error.description(), c.message) << c.what;
      EXPECT_EQ(error.description().find(token), std::string::npos) << c.what;
    }
  }
  // One character above the limit of 1024.
  EXPECT_THROW(readAPIToken(std::string(1025, 'a').c_str(), std::nullopt), APITokenError);
}

TEST(APIToken, TheVariableGivesTheTokenAndEmptyMeansNone) {
  EXPECT_EQ(readAPIToken("abc.DEF-123", std::nullopt), "abc.DEF-123");
  EXPECT_EQ(readAPIToken("", std::nullopt), std::nullopt);
  EXPECT_EQ(readAPIToken(nullptr, std::nullopt), std::nullopt);
}

TEST(APIToken, OnlyTheBearerSchemeWithTheExactTokenIsLetIn) {
  // The scheme's name matches in any case and may be followed by more than one space. The token
  // must match exactly: a shorter text, a longer one or a change of case is refused.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"Bearer s3cret", true},
      {"bearer s3cret", true},
      {"BEARER  s3cret", true},
      {std::nullopt, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cre", false},
      {"Bearer s3cret2", false},
      {"Bearer S3CRET", false},
      {"Basic s3cret", false},
      {"s3cret", false},
      {"Bearers3cret", false},
      {"Bearer s3cret x", false},
  };
  for (const auto& [header, letIn] : cases) {
    EXPECT_EQ(carriesToken(header, "s3cret"), letIn) << header.value_or("(none)");
  }
}

TEST(AuthFailureBudget, AnAddressIsRefusedAfterItsBudgetUntilTheWindowMovesOn) {
  using namespace std::chrono_literals;
  AuthFailureBudget budget(3, 60s);
  const AuthFailureBudget::Clock::time_point start{};
  for (int i = 0; i < 3; ++i) {
    // Asked before the failure is recorded, so the third attempt is still let through and only the
    // next one meets a full budget.
    EXPECT_EQ(budget.refusal("10.0.0.1", start + std::chrono::seconds(i)), std::nullopt) << i;
    budget.recordFailure("10.0.0.1", start + std::chrono::seconds(i));
  }
  // The oldest failure leaves the window at 60 s.
  EXPECT_EQ(budget.refusal("10.0.0.1", start + 2s), std::chrono::seconds(58));
  // Half a second remains and is rounded up, so a refused caller is not told to wait zero seconds.
  EXPECT_EQ(budget.refusal("10.0.0.1", start + 59s + 500ms), std::chrono::seconds(1));
  EXPECT_EQ(budget.refusal("10.0.0.2", start + 2s), std::nullopt);  // others are not affected
  // At exactly 60 s the failure from 0 s no longer counts, which leaves those from 1 s and 2 s.
  EXPECT_EQ(budget.refusal("10.0.0.1", start + 60s), std::nullopt);
  budget.recordFailure("10.0.0.1", start + 60s);  // one more failure uses the freed place
  // With failures at 1 s, 2 s and 60 s the budget is full again. The oldest leaves at 61 s, one
  // second from now.
  EXPECT_EQ(budget.refusal("10.0.0.1", start + 60s), std::chrono::seconds(1));
  EXPECT_EQ(budget.refusal("10.0.0.1", start + 200s), std::nullopt);
  EXPECT_EQ(budget.trackedAddresses(), 0u);  // forgotten once every failure has left the window
}

TEST(AuthFailureBudget, TheAddressTableIsBounded) {
  using namespace std::chrono_literals;
  // With a budget of one, a single remembered failure means refusal, so refusal() shows which
  // addresses are still in the table.
  AuthFailureBudget budget(1, 60s, /*maximumAddresses=*/4);
  const AuthFailureBudget::Clock::time_point start{};
  for (int i = 0; i < 10; ++i) {
    budget.recordFailure("10.0.0." + std::to_string(i), start + std::chrono::seconds(i));
    EXPECT_LE(budget.trackedAddresses(), 4u);
  }
  // The most recent offenders are the ones kept.
  EXPECT_TRUE(budget.refusal("10.0.0.9", start + 10s));
  // This failure is only 10 s old and still inside the window, so the address is let through
  // because its entry was displaced, not because it expired.
  EXPECT_FALSE(budget.refusal("10.0.0.0", start + 10s));
}

}  // namespace
}  // namespace vantorick
