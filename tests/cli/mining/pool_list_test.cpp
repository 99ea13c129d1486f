#include "cli/mining/pool_list.hpp"

#include <gtest/gtest.h>

#include "core/common/error.hpp"

namespace vantorick {
namespace {

TEST(PoolList, ListsInPriorityOrder) {
  EXPECT_EQ(parsePoolList("stratum+tcp://a.example:3333"),
            std::vector<std::string>{"stratum+tcp://a.example:3333"});
  EXPECT_EQ(
      parsePoolList("stratum+tcp://a.example:3333,stratum+ssl://b.example:443"),
      (std::vector<std::string>{"stratum+tcp://a.example:3333", "stratum+ssl://b.example:443"}));
  // One's own node beside a pool, either way round.
  EXPECT_EQ(parsePoolList("http://127.0.0.1:9053,stratum+tcp://a.example:3333"),
            (std::vector<std::string>{"http://127.0.0.1:9053", "stratum+tcp://a.example:3333"}));
  EXPECT_EQ(
      parsePoolList("stratum+tcp://a.example:3333,https://node.example:443/"),
      (std::vector<std::string>{"stratum+tcp://a.example:3333", "https://node.example:443/"}));
}

TEST(PoolList, BadListsAreRefusedNamingThePosition) {
  const std::string a = "stratum+tcp://a.example:3333";
  const std::string b = "stratum+tcp://b.example:3333";
  std::string nine;
  for (int i = 0; i < 9; ++i)
    nine += (i ? "," : "") + std::string("stratum+tcp://h") + std::to_string(i) + ":1";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {a + ",," + b, "--pool URL 2 is empty"},
      {a + ",", "--pool URL 2 is empty"},
      {nine, "--pool lists 9 URLs; at most 8"},
      {a + "," + b + "," + a, "--pool URL 3 repeats URL 1"},
      {a + ",ftp://b.example:80", "--pool URL 2: Unsupported Stratum URL scheme"},
      {a + ",stratum+tcp://user:secret@b.example:1", "--pool URL 2: "},
      {a + ",http://b.example:9053/info", "--pool URL 2: Invalid Stratum URL"},
      {"http://key:secret@n.example:9053," + a, "--pool URL 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parsePoolList(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vantorick
