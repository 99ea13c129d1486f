/*
 * Checks how session events are masked and ended by reading the log file back. Each test writes
 * through its own SessionEvents and then parses the records, so the assertions see what was stored
 * and not what was passed in. A session takes write calls until finish adds the closing record,
 * and after that the log no longer grows.
 */
#include "cli/mining/session_events.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/mining/coordinator_test_support.hpp"

namespace vantorick {
namespace {

using testing::EventLogFile;

TEST(SessionEvents, RedactsOnlyTheFieldsThatMayQuoteASecret) {
  EventLogFile log;
  std::ostringstream diagnostics;
  SessionEvents events(std::make_shared<JSONLEventWriter>(log.path(), diagnostics), "session-1",
                       {"pa ss", "", "pa"});
  events.write(
      "pool_notice",
      {{"message", "bad pa ss"}, {"reason", "pa%20ss and pa"}, {"id", "pa"}, {"kind", "pa ss"}});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["sessionID"], "session-1");
  const auto fields = records[0]["fields"];
  // The longer secret is replaced whole, before the shorter one inside it.
  EXPECT_EQ(fields["message"], "bad [redacted]");
  // The percent-encoded form of a secret, here with %20 for the space, is masked just like the
  // plain form.
  EXPECT_EQ(fields["reason"], "[redacted] and [redacted]");
  EXPECT_EQ(fields["id"], "[redacted]");
  EXPECT_EQ(fields["kind"], "pa ss");  // not a text that quotes the pool
  // Matching is by substring, so a secret is masked even with letters directly on both sides of
  // it.
  EXPECT_EQ(events.redact("xpa ssx"), "x[redacted]x");
}

TEST(SessionEvents, NothingIsWrittenAfterTheLastRecord) {
  EventLogFile log;
  std::ostringstream diagnostics;
  SessionEvents events(std::make_shared<JSONLEventWriter>(log.path(), diagnostics), "s", {});
  events.write("pool_connected", SessionEvents::recipientFields(MiningRecipient::donation));
  events.finish("session_ended", {{"reason", "kept as written"}});
  // The first finish decides the closing record: this call and the write after it leave the count
  // at two.
  events.finish("session_ended", {});
  events.write("pool_connected", {});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fields"]["mining_recipient"], "donation");
  EXPECT_EQ(records[1]["type"], "session_ended");
  EXPECT_EQ(records[1]["fields"]["reason"], "kept as written");
}

}  // namespace
}  // namespace vantorick
