#include "core/stratum/stratum_session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantorick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A session fed by hand, with a clock the test moves.
struct ManualSession {
  std::vector<StratumEventValue> events;
  std::vector<std::string> written;
  StratumSession::Clock::time_point now{};
  StratumSession session{
      "wallet.rig", "password",
      StratumSession::Callbacks{[this](const StratumEventValue& e) { events.push_back(e); },
                                [this](std::string line) { written.push_back(std::move(line)); },
                                [] {}},
      10min, [this] { return now; }};

  void receive(const std::string& text) {
    session.receive(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void line(const json& message) { receive(message.dump() + "\n"); }

  // Subscribed with extranonce1 01020304, authorized, one job: returns it.
  ErgoStratumJob start() {
    session.connectStarted();
    session.connectionReady();
    line({{"id", 1}, {"result", {json::array(), "01020304", 4}}, {"error", nullptr}});
    line({{"id", 2}, {"result", true}, {"error", nullptr}});
    line({{"id", nullptr},
          {"method", "mining.notify"},
          {"params", {"job-1", 614400, std::string(64, 'a'), "", "", 2, "1000", "", true}}});
    for (const auto& e : events) {
      if (const auto* job = std::get_if<StratumEvent::Job>(&e)) return job->job;
    }
    ADD_FAILURE() << "no job";
    return {};
  }

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const auto& e : events) {
      if (const auto* v = std::get_if<T>(&e)) found.push_back(*v);
    }
    return found;
  }
};

constexpr std::uint64_t kPrefix = 0x01020304ULL << 32;

TEST(StratumSessionTest, UnansweredSharesExpireAfterTheirLifetime) {
  ManualSession s;
  const auto job = s.start();
  for (std::uint64_t k = 0; k < 1024; ++k) {
    s.now += 1ms;  // each id is sent a little later than the one before
    ASSERT_EQ(s.session.submit(job, kPrefix | k), static_cast<std::int64_t>(10 + k));
  }
  // The first id was sent at 1 ms: just short of ten minutes later it is still pending.
  s.now = StratumSession::Clock::time_point{} + 1ms + 10min - 1ns;
  EXPECT_THROW(s.session.submit(job, kPrefix | 5000), StratumError);
  EXPECT_EQ(s.session.pendingShares(), 1024u);
  // At ten minutes it goes, and the next share takes its place.
  s.now += 1ns;
  EXPECT_EQ(s.session.submit(job, kPrefix | 5001), 1034);
  EXPECT_EQ(s.session.pendingShares(), 1024u);
  // A late reply for the expired id is ignored; one for a pending id is reported.
  s.line({{"id", 10}, {"result", true}, {"error", nullptr}});
  s.line({{"id", 11}, {"result", true}, {"error", nullptr}});
  const auto results = s.all<StratumEvent::ShareResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 11);
  EXPECT_EQ(s.session.pendingShares(), 1023u);
}

TEST(StratumSessionTest, ParseErrorsQuoteOnlyAShortValidExcerpt) {
  ManualSession s;
  s.start();
  // Most of a mebibyte of what the pool sent, with bytes that are not UTF-8.
  std::string garbage = "not json \xff\xfe ";
  garbage += std::string(1000000, 'g');
  s.receive(garbage + "\n");
  const auto errors = s.all<StratumEvent::ProtocolError>();
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected =
      "Stratum message is not valid JSON (at byte 2): not json "
      "\xEF\xBF\xBD\xEF\xBF\xBD " +
      std::string(200 - 16, 'g') + "...";
  EXPECT_EQ(errors[0].text, expected);
}

// Found by the session fuzz target: a number too large for any JSON number type.
TEST(StratumSessionTest, AnOverflowingNumberIsAProtocolErrorAndTheSessionGoesOn) {
  ManualSession s;
  s.start();
  s.receive("8e686\n{\"id\":1e999999}\n");
  const auto errors = s.all<StratumEvent::ProtocolError>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text, "Stratum message is not valid JSON: 8e686");
}

TEST(StratumSessionTest, ExcerptsAreShortAndValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "..."},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                            // two-byte character kept
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},                      // three-byte character kept
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four-byte character kept
      {"a\x80z", "a\xEF\xBF\xBDz"},                              // lone continuation byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"end \xE2\x82", "end \xEF\xBF\xBD\xEF\xBF\xBD"},          // cut character
      // A character that would cross the limit is left out whole.
      {std::string(199, 'a') + "\xC3\xA9", std::string(199, 'a') + "..."},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(excerpt(text), expected) << text;
  }
}

}  // namespace
}  // namespace vantorick
