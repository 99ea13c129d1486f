#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/stratum/stratum_session.hpp"

namespace vantorick {
namespace {

using nlohmann::json;

const std::string kMessage = "548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f";
const Bytes kPrefix{1, 2, 3, 4};

json params(json version = 2, json target = "255", json height = 614400, json message = kMessage,
            json clean = true) {
  return json::array({"job-1", height, message, "", "", version, target, "", clean});
}

TEST(ParseJobTest, AcceptedNotificationBecomesAJob) {
  const auto job = parseJob(params(), 7, kPrefix, 4);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->generation, 7u);
  EXPECT_EQ(job->id, "job-1");
  EXPECT_EQ(job->height, 614400);
  EXPECT_EQ(hex(job->message), kMessage);
  EXPECT_EQ(job->version, 2);
  EXPECT_EQ(job->target, UInt256::fromUInt64(255));
  EXPECT_TRUE(job->cleanJobs);
  EXPECT_EQ(job->extraNoncePrefix, kPrefix);
  EXPECT_EQ(job->extraNonce2Size, 4);
}

TEST(ParseJobTest, VersionsFromTwoOnAreAcceptedInEveryForm) {
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {2, 2},          {"00000002", 2},  {"2", 2},      {"+2", 2},  {3, 3},
      {"00000004", 4}, {"4", 4},         {2.0, 2},      {1, {}},    {0, {}},
      {-2, {}},        {"00000001", {}}, {"1", {}},     {"-3", {}}, {"two", {}},
      {"0x2", {}},     {2.5, {}},        {nullptr, {}}, {true, {}}, {json::array(), {}},
  };
  for (const auto& [version, expected] : cases) {
    const auto job = parseJob(params(version), 1, kPrefix, 4);
    EXPECT_EQ(job ? std::optional<std::int64_t>(job->version) : std::nullopt, expected)
        << version.dump();
  }
}

TEST(ParseJobTest, TargetsAreHexadecimalOrDecimal) {
  const std::string above256 =
      "115792089237316195423570985008687907853269984665640564039457584007913129639936";
  const std::pair<json, std::optional<UInt256>> cases[] = {
      {"0x00ff", UInt256::fromUInt64(255)},
      {"ff", UInt256::fromUInt64(255)},
      {"255", UInt256::fromUInt64(255)},
      {"0", {}},
      {"0x", {}},
      {"", {}},
      // Beyond 256 bits: the easiest target there is, not a job to skip.
      {above256, UInt256::max()},
      {std::string(80, '9'), UInt256::max()},
      {255, {}},
  };
  for (const auto& [target, expected] : cases) {
    const auto job = parseJob(params(2, target), 1, kPrefix, 4);
    EXPECT_EQ(job ? std::optional<UInt256>(job->target) : std::nullopt, expected) << target.dump();
    if (job) {
      EXPECT_EQ(job->targetClamped, target == above256 || target == std::string(80, '9'));
    }
  }
}

TEST(ParseJobTest, MalformedNotificationsAreRejected) {
  auto eight = params();
  eight.erase(8);
  const json cases[] = {
      eight,
      params(2, "255", 614400, kMessage.substr(2)),
      params(2, "255", 4294967296LL),
      params(2, "255", -1),
      params(2, "255", "614400"),
      params(2, "255", 614400.5),
      params(2, "255", 614400, 42),
      json::array({"", 614400, kMessage, "", "", 2, "255", "", true}),
      json::array({7, 614400, kMessage, "", "", 2, "255", "", true}),
      json::object(),
  };
  for (const auto& p : cases) EXPECT_FALSE(parseJob(p, 1, kPrefix, 4)) << p.dump();
  // An incomplete extranonce layout (before the subscribe reply) rejects every job.
  EXPECT_FALSE(parseJob(params(), 1, {}, 0));
  EXPECT_FALSE(parseJob(params(), 1, {1, 2, 3}, 4));
  EXPECT_TRUE(parseJob(params(), 1, Bytes(8, 9), 0));
  EXPECT_TRUE(parseJob(params(), 1, {}, 8));
}

TEST(ParseJobTest, OnlyTheBooleanTrueCleansJobs) {
  EXPECT_TRUE(parseJob(params(2, "255", 614400, kMessage, true), 1, kPrefix, 4)->cleanJobs);
  for (const json& clean : {json("true"), json(1), json(false), json(nullptr)}) {
    EXPECT_FALSE(parseJob(params(2, "255", 614400, kMessage, clean), 1, kPrefix, 4)->cleanJobs)
        << clean.dump();
  }
}

}  // namespace
}  // namespace vantorick
