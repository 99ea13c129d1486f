/*
 * Tests the protocol logic of a stratum session without sockets or real time. Pool messages are
 * handed in as bytes, and what the session does comes back through callbacks that append to plain
 * vectors or count closes. Because everything runs in the calling thread, results can be checked
 * right after each message. The fixture's start() performs the handshake in the order the session
 * needs: connection ready, subscribe reply, authorize reply, first job. Expiry depends on a clock
 * value that a test moves itself.
 */
#include "core/stratum/stratum_session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantorick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A session fed by hand, with a clock the test moves.
struct ManualSession {
  // The recording members and the clock value are declared ahead of the session because its
  // callbacks use them: members are initialised in this order and destroyed in reverse. The
  // callbacks capture this, so an instance must stay where it was built.
  std::vector<StratumEventValue> events;
  std::vector<std::string> written;
  // The port is empty when the pool named none that could be used; the second value is the wait in
  // seconds.
  std::vector<std::pair<std::optional<std::uint16_t>, double>> reconnects;
  int closes = 0;
  StratumSession::Clock::time_point now{};
  StratumSession session{
      "wallet.rig", "password",
      StratumSession::Callbacks{[this](const StratumEventValue& e) { events.push_back(e); },
                                [this](std::string line) { written.push_back(std::move(line)); },
                                [this] { ++closes; },
                                [this](std::optional<std::uint16_t> port, double wait) {
                                  reconnects.emplace_back(port, wait);
                                }},
      10min, [this] { return now; }};

  // Passes the bytes on exactly as given, without adding a newline, so a test can send malformed
  // text or several lines in one call.
  void receive(const std::string& text) {
    session.receive(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Suits well-formed messages only: dump() throws on strings that are not UTF-8, so such input
  // goes through receive().
  void line(const json& message) { receive(message.dump() + "\n"); }

  // Subscribed with extranonce1 01020304, authorized, one job: returns it.
  ErgoStratumJob start() {
    session.connectStarted();
    session.connectionReady();
    // The reply gives extranonce1 as hex and then the extranonce2 size. 01020304 is 4 bytes, and 4
    // + 4 makes the required 8.
    line({{"id", 1}, {"result", {json::array(), "01020304", 4}}, {"error", nullptr}});
    // This can only follow the subscribe reply, because request 2 is not in flight until the
    // session has subscribed.
    line({{"id", 2}, {"result", true}, {"error", nullptr}});
    line({{"id", nullptr},
          {"method", "mining.notify"},
          {"params", {"job-1", 614400, std::string(64, 'a'), "", "", 2, "1000", "", true}}});
    // Returns the earliest job in the log, which is the one just announced as long as start() is
    // called once per session.
    for (const auto& e : events) {
      if (const auto* job = std::get_if<StratumEvent::Job>(&e)) return job->job;
    }
    ADD_FAILURE() << "no job";
    return {};
  }

  // Copies the events of one type in the order they arrived. The result is a snapshot and does not
  // grow with later messages.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const auto& e : events) {
      if (const auto* v = std::get_if<T>(&e)) found.push_back(*v);
    }
    return found;
  }
};

// The extranonce1 given out by start(), moved to the upper half of the nonce; or-ing in a value
// below 2^32 supplies the extranonce2.
constexpr std::uint64_t kPrefix = 0x01020304ULL << 32;

TEST(StratumSessionTest, UnansweredSharesExpireAfterTheirLifetime) {
  ManualSession s;
  const auto job = s.start();
  for (std::uint64_t k = 0; k < 1024; ++k) {
    // Spreads the send times from 1 ms to 1024 ms, so that exactly one share can reach its
    // lifetime while the rest are still pending.
    s.now += 1ms;  // each id is sent a little later than the one before
    ASSERT_EQ(s.session.submit(job, kPrefix | k), static_cast<std::int64_t>(10 + k));
  }
  // The first id was sent at 1 ms: just short of ten minutes later it is still pending.
  s.now = StratumSession::Clock::time_point{} + 1ms + 10min - 1ns;
  // The oldest share is 1 ns short of its lifetime, so nothing is dropped and the table is still
  // full.
  EXPECT_THROW(s.session.submit(job, kPrefix | 5000), StratumError);
  EXPECT_EQ(s.session.pendingShares(), 1024u);
  // At ten minutes it goes, and the next share takes its place.
  s.now += 1ns;
  // Submitting drops the expired id 10 first, which frees one place; id 11, sent 1 ms later,
  // remains. The refused attempt used no id, hence 1034.
  EXPECT_EQ(s.session.submit(job, kPrefix | 5001), 1034);
  EXPECT_EQ(s.session.pendingShares(), 1024u);
  // A late reply for the expired id is ignored; one for a pending id is reported.
  s.line({{"id", 10}, {"result", true}, {"error", nullptr}});
  s.line({{"id", 11}, {"result", true}, {"error", nullptr}});
  const auto results = s.all<StratumEvent::ShareResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 11);
  // Only the reply for id 11 removed an entry: 1024 - 1.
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
  // The excerpt is limited to 200 bytes of output. "not json " takes 9, the two invalid bytes
  // become three-byte replacement characters for 6 more, and a space makes 16, leaving 184 for the
  // letter g before the dots.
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
  // Both numbers are valid JSON syntax but exceed a double, which the parser reports as a range
  // error without a position; so the text has no "at byte" part. The second error shows that the
  // rest of the same chunk was still processed.
  s.receive("8e686\n{\"id\":1e999999}\n");
  const auto errors = s.all<StratumEvent::ProtocolError>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text, "Stratum message is not valid JSON: 8e686");
}

TEST(StratumSessionTest, ExcerptsAreShortAndValidUtf8) {
  // Each invalid byte is replaced on its own, so a surrogate of three bytes gives three
  // replacement characters. The dots come on top of the 200-byte limit. In the last case 199 + 2
  // would be 201, so the text stops at 199.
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

// Only the first character of messageDigit is used, repeated to 64 hex digits. Giving each job its
// own digit keeps their messages different. The clean flag is the last parameter.
json notify(const std::string& id, bool clean, const std::string& messageDigit = "a") {
  return {{"id", nullptr},
          {"method", "mining.notify"},
          {"params", {id, 614400, std::string(64, messageDigit[0]), "", "", 2, "1000", "", clean}}};
}

TEST(StratumSessionTest, JobsReplacedWithoutCleanJobsStaySubmittableUntilTheNextCleanOne) {
  ManualSession s;
  const auto first = s.start();
  s.line(notify("job-2", false, "b"));
  s.line(notify("job-3", false, "c"));
  const auto jobs = s.all<StratumEvent::Job>();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_NO_THROW(s.session.submit(first, kPrefix | 1));
  EXPECT_NO_THROW(s.session.submit(jobs[1].job, kPrefix | 2));
  // The clean flag withdraws the earlier jobs at once, including job-3, which was the current one
  // until now.
  s.line(notify("job-4", true, "d"));
  for (const auto& old : {first, jobs[1].job, jobs[2].job}) {
    EXPECT_THROW(s.session.submit(old, kPrefix | 3), StratumError) << old.id;
  }
  EXPECT_NO_THROW(s.session.submit(s.all<StratumEvent::Job>().back().job, kPrefix | 4));
}

TEST(StratumSessionTest, AnEndedConnectionReportsTheSharesItLeftUnanswered) {
  ManualSession s;
  const auto job = s.start();
  const auto a = s.session.submit(job, kPrefix | 1);
  const auto b = s.session.submit(job, kPrefix | 2);
  const auto c = s.session.submit(job, kPrefix | 3);
  s.line({{"id", b}, {"result", true}, {"error", nullptr}});
  s.session.connectionFailed("remote closed connection", DisconnectCause::closed);
  const auto ended = s.all<StratumEvent::Disconnected>();
  ASSERT_EQ(ended.size(), 1u);
  // The middle share was answered, so only the first and third ids are listed, in the order they
  // were sent.
  EXPECT_EQ(ended[0].unansweredShareIDs, (std::vector<std::int64_t>{a, c}));
  EXPECT_EQ(s.session.pendingShares(), 0u);
}

// A reply nobody asked for must not switch the extranonce or end the connection.
TEST(StratumSessionTest, RepliesToRequestsNotInFlightAreIgnoredWithANotice) {
  ManualSession s;
  s.start();
  // Both handshake ids were already answered in start(). Taken at face value, the first line would
  // replace the extranonce and the second would read as a refused login; id 77 was never used.
  s.line({{"id", 1}, {"result", {json::array(), "ffffffff", 4}}, {"error", nullptr}});
  s.line({{"id", 2}, {"result", false}, {"error", nullptr}});
  s.line({{"id", 77}, {"result", true}, {"error", nullptr}});
  EXPECT_EQ(s.all<StratumEvent::Notice>().size(), 3u);
  EXPECT_TRUE(s.all<StratumEvent::Disconnected>().empty());
  EXPECT_EQ(s.closes, 0);
  EXPECT_TRUE(s.session.authorized());
  // A changed extranonce would show only in a later job, so another one is announced to prove that
  // the prefix is still the original.
  s.line(notify("job-2", true, "b"));
  const auto job = s.all<StratumEvent::Job>().back().job;
  EXPECT_EQ(job.extraNoncePrefix, (Bytes{1, 2, 3, 4}));
  EXPECT_NO_THROW(s.session.submit(job, kPrefix | 9));
}

TEST(StratumSessionTest, SetExtranonceAppliesToTheNextJob) {
  ManualSession s;
  const auto first = s.start();
  // A layout that does not add up to 8 bytes changes nothing.
  s.line({{"id", nullptr}, {"method", "mining.set_extranonce"}, {"params", {"0a0b0c", 4}}});
  // 0a0b0c is 3 bytes, and 3 + 4 = 7 does not fill the nonce. The next message passes with 5 + 3 =
  // 8.
  ASSERT_EQ(s.all<StratumEvent::ProtocolError>().size(), 1u);
  s.line({{"id", nullptr}, {"method", "mining.set_extranonce"}, {"params", {"0a0b0c0d0e", 3}}});
  EXPECT_NO_THROW(s.session.submit(first, kPrefix | 1));  // the current job keeps its own
  s.line(notify("job-2", false, "b"));
  const auto next = s.all<StratumEvent::Job>().back().job;
  EXPECT_EQ(next.extraNoncePrefix, (Bytes{0x0a, 0x0b, 0x0c, 0x0d, 0x0e}));
  EXPECT_EQ(next.extraNonce2Size, 3);
  // The new job did not ask for clean jobs, yet the older one is refused: a change of extranonce
  // withdraws jobs built on the previous one.
  EXPECT_THROW(s.session.submit(first, kPrefix | 2), StratumError);
  // Five prefix bytes leave three for the miner, so the shift is 24 bits and the nonce is
  // 0x0a0b0c0d0e000005.
  EXPECT_NO_THROW(s.session.submit(next, 0x0a0b0c0d0eULL << 24 | 5));
}

TEST(StratumSessionTest, ClientReconnectIsFollowedOnlyToTheSameHost) {
  struct Case {
    json params;
    bool followed;
    std::optional<std::uint16_t> port;
    double wait;
  };
  // Host names compare without regard to case, an empty or absent host means the current one, and
  // the port may be a number or a string. 70000 does not fit 16 bits, so the port is dropped while
  // the request is still followed, and its huge wait is cut to the maximum.
  const Case cases[] = {
      {{"pool.example", 4444, 5}, true, 4444, 5},
      {{"POOL.example", "5555", 0}, true, 5555, 0},
      {{"", 3333}, true, 3333, 0},
      {json::array(), true, std::nullopt, 0},
      {{"pool.example", 70000, 1e9},
       true,
       std::nullopt,
       StratumSession::maximumReconnectWaitSeconds},
      {{"elsewhere.example", 3333, 0}, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ManualSession s;
    s.session.setHost("pool.example");
    s.start();
    s.line({{"id", nullptr}, {"method", "client.reconnect"}, {"params", c.params}});
    const auto ended = s.all<StratumEvent::Disconnected>();
    // A refused request leaves the session connected; the notice is its only visible effect.
    if (!c.followed) {
      EXPECT_TRUE(ended.empty());
      EXPECT_TRUE(s.reconnects.empty());
      ASSERT_EQ(s.all<StratumEvent::Notice>().size(), 1u);
      EXPECT_EQ(s.all<StratumEvent::Notice>()[0].kind, "reconnect_refused");
      continue;
    }
    // A followed request ends the connection exactly once and hands the port and wait to the
    // reconnect callback.
    ASSERT_EQ(s.reconnects.size(), 1u);
    EXPECT_EQ(s.reconnects[0].first, c.port);
    EXPECT_DOUBLE_EQ(s.reconnects[0].second, c.wait);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, "pool asked to reconnect");
    EXPECT_EQ(ended[0].cause, DisconnectCause::closed);
    EXPECT_EQ(s.closes, 1);
  }
}

TEST(StratumSessionTest, PoolMessagesAreBoundedAndStrippedOfControlCharacters) {
  ManualSession s;
  s.start();
  s.line({{"id", nullptr},
          {"method", "client.show_message"},
          {"params", {"maint\x1b[31menance\r\n at 12:00\x7f" + std::string(5000, 'm')}}});
  const auto notices = s.all<StratumEvent::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "pool_message");
  // Only the escape byte itself is removed, so the harmless rest of the colour sequence, "[31m",
  // stays in the text. CR, LF and the 0x7f byte vanish without a space in their place.
  EXPECT_TRUE(notices[0].text.starts_with("maint[31menance at 12:00mmm")) << notices[0].text;
  // 200 bytes of excerpt plus the three dots.
  EXPECT_LE(notices[0].text.size(), 203u);
  for (const char c : notices[0].text) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(StratumSessionTest, BadDifficultiesKeepTheConnectionAndReportNoDifficulty) {
  const std::string cases[] = {"0", "-1", "\"2\"", "[2]", "null", "{}", "1e999"};
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    ManualSession s;
    s.start();
    // The line is put together as text because 1e999 has no json value to dump. That case fails in
    // the parser, the others when the difficulty is checked, and each must yield exactly one
    // error.
    s.receive(R"({"id":null,"method":"mining.set_difficulty","params":[)" + value + "]}\n");
    EXPECT_TRUE(s.all<StratumEvent::Difficulty>().empty());
    EXPECT_EQ(s.all<StratumEvent::ProtocolError>().size(), 1u);
    EXPECT_TRUE(s.all<StratumEvent::Disconnected>().empty());
  }
}

TEST(StratumSessionTest, RejectionsCarryThePoolsCodeAndWords) {
  ManualSession s;
  const auto job = s.start();
  const auto id = s.session.submit(job, kPrefix | 1);
  s.line({{"id", id}, {"result", nullptr}, {"error", {23, "Low difficulty\x01 share", nullptr}}});
  const auto results = s.all<StratumEvent::ShareResult>();
  ASSERT_EQ(results.size(), 1u);
  // The message is built from the code alone; the pool's own wording is kept apart in poolText,
  // with the control character removed.
  EXPECT_EQ(results[0].message, "pool rejected share (code 23)");
  EXPECT_EQ(results[0].code, 23);
  EXPECT_EQ(results[0].poolText, "Low difficulty share");
}

// What the session writes, line by line: subscribe, authorize once subscribed, and each share
// with the job's id, the extranonce2 bytes and the whole nonce.
TEST(StratumSessionTest, WritesTheHandshakeAndSharesAsTheDialectSays) {
  ManualSession s;
  const auto job = s.start();
  s.session.submit(job, kPrefix | 0xa1b2c3d4ULL);
  const std::vector<std::string> expected{
      R"({"id":1,"method":"mining.subscribe","params":["vantorick/0.1.0"]})"
      "\n",
      R"({"id":2,"method":"mining.authorize","params":["wallet.rig","password"]})"
      "\n",
      R"({"id":10,"method":"mining.submit","params":["wallet.rig","job-1","a1b2c3d4","undefined","01020304a1b2c3d4"]})"
      "\n",
  };
  // Comparing the whole vector also rules out extra writes, and each entry must be one complete
  // line with its newline.
  EXPECT_EQ(s.written, expected);
}

}  // namespace
}  // namespace vantorick
