// The getstat request parser and answer builder. The format, as farm monitors read it, is the
// one described in conventions.md, "The getstat monitoring format": a request object per line,
// an answer {"id","jsonrpc","result"} whose result is 9 strings in a fixed order.
#include "core/stats/getstat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vantorick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One row of the parser table: the line handed in and what must come out of it. Method and
// password count only in rows without a fault, the id counts in every row.
struct ParseCase {
  std::string name;
  std::string line;
  // Empty when the line has to parse, otherwise the fault that has to come back.
  std::optional<GetstatFault> fault;
  json id;
  std::string method;
  // An absent member and an empty one are kept apart: no psw gives nullopt, "psw":"" gives an
  // empty string.
  std::optional<std::string> password;
};

// Text that is not valid JSON (cut short, trailing text, bad UTF-8, an empty line) is a parseError
// with a null id. Valid JSON of the wrong shape is an invalidRequest, which keeps a usable id:
// {"id":5} gives 5, while an object as the id gives null. A trailing CR and surrounding spaces are
// tolerated, and a method nobody serves is no fault at this stage.
TEST(GetstatRequest, ParsesLinesIntoRequestsOrFaults) {
  const std::vector<ParseCase> cases{
      {"documented request", R"({"id":0,"jsonrpc":"2.0","method":"miner_getstat1"})", std::nullopt,
       0, "miner_getstat1", std::nullopt},
      {"second method, CR LF", "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"miner_getstat2\"}\r",
       std::nullopt, 7, "miner_getstat2", std::nullopt},
      {"password", R"({"id":1,"jsonrpc":"2.0","method":"miner_getstat1","psw":"t0k en"})",
       std::nullopt, 1, "miner_getstat1", "t0k en"},
      {"empty password", R"({"id":1,"method":"miner_getstat1","psw":""})", std::nullopt, 1,
       "miner_getstat1", ""},
      {"no jsonrpc member", R"({"id":2,"method":"miner_getstat1"})", std::nullopt, 2,
       "miner_getstat1", std::nullopt},
      {"string id", R"({"id":"a","method":"miner_getstat1"})", std::nullopt, "a", "miner_getstat1",
       std::nullopt},
      {"no id", R"({"method":"miner_getstat1"})", std::nullopt, nullptr, "miner_getstat1",
       std::nullopt},
      {"unknown method parses", R"({"id":3,"method":"miner_restart"})", std::nullopt, 3,
       "miner_restart", std::nullopt},
      {"spaces around", "  {\"id\":4, \"method\" : \"miner_getstat1\"}  ", std::nullopt, 4,
       "miner_getstat1", std::nullopt},
      {"garbage", "hello", GetstatFault::parseError, nullptr, "", std::nullopt},
      {"cut short", R"({"id":0,"method":"miner_)", GetstatFault::parseError, nullptr, "",
       std::nullopt},
      {"trailing text", R"({"id":0,"method":"miner_getstat1"} x)", GetstatFault::parseError,
       nullptr, "", std::nullopt},
      {"invalid UTF-8", "{\"id\":0,\"method\":\"miner_getstat1\",\"psw\":\"\xff\"}",
       GetstatFault::parseError, nullptr, "", std::nullopt},
      {"empty", "", GetstatFault::parseError, nullptr, "", std::nullopt},
      {"array", R"([{"id":0,"method":"miner_getstat1"}])", GetstatFault::invalidRequest, nullptr,
       "", std::nullopt},
      {"no method keeps the id", R"({"id":5})", GetstatFault::invalidRequest, 5, "", std::nullopt},
      {"method not a string", R"({"id":5,"method":1})", GetstatFault::invalidRequest, 5, "",
       std::nullopt},
      {"password not a string", R"({"id":5,"method":"miner_getstat1","psw":1})",
       GetstatFault::invalidRequest, 5, "", std::nullopt},
      {"other protocol version", R"({"id":5,"jsonrpc":"1.0","method":"miner_getstat1"})",
       GetstatFault::invalidRequest, 5, "", std::nullopt},
      {"id an object", R"({"id":{"a":1},"method":"miner_getstat1"})", GetstatFault::invalidRequest,
       nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseGetstatRequest(c.line);
    EXPECT_EQ(parsed.fault, c.fault);
    // Checked for faults too, because an error answer has an id of its own to fill in.
    EXPECT_EQ(parsed.request.id, c.id);
    // A rejected line promises nothing about these two: the row "password not a string" lists an
    // empty method although its line names miner_getstat1.
    if (!c.fault) {
      EXPECT_EQ(parsed.request.method, c.method);
      EXPECT_EQ(parsed.request.password, c.password);
    }
  }
}

// Parsing and serving are separate decisions: miner_restart parses in the table above and is
// turned down here. The match is on the whole name and case-sensitive, so the bare prefix
// miner_getstat, the upper-case spelling and the empty name all fail.
TEST(GetstatRequest, OnlyTheStatusMethodsAreServed) {
  EXPECT_TRUE(isGetstatMethod("miner_getstat1"));
  EXPECT_TRUE(isGetstatMethod("miner_getstat2"));
  // The format's control methods are deliberately not served.
  for (const char* method : {"miner_restart", "miner_reboot", "control_gpu", "miner_file",
                             "miner_getfile", "miner_getstat", "MINER_GETSTAT1", ""}) {
    EXPECT_FALSE(isGetstatMethod(method)) << method;
  }
}

// The snapshot behind the answer tests. Several figures sit next to a rounding edge, so cutting
// off where the answer rounds, or the other way round, changes the expected text.
MinerSnapshot twoDeviceSnapshot() {
  MinerSnapshot s;
  s.startedAt = WallTime(std::chrono::seconds(1'800'000'000));
  // 239 s make 3 whole minutes; rounding to the nearest would give 4.
  s.sampledAt = s.startedAt + std::chrono::seconds(3 * 60 + 59);
  // The total is reported from this figure, not summed: the two devices add up to 151'600'999,
  // which would come out as 151601.
  s.hashrate = 151'600'000;  // 151600 kH/s
  s.shares.accepted = 12;
  // Field 2 has one number for both kinds of lost share: 2 rejected + 1 stale = 3.
  s.shares.rejected = 2;
  s.shares.stale = 1;
  // Goes into field 8 as the invalid count and does not add to the rejected shares of field 2.
  s.rejectedCandidates = 4;
  s.poolSwitches = 3;
  s.poolHost = "pool.example:3333";
  DeviceFigures first;
  // 100400.499 kH/s rounds down to 100400.
  first.hashrate = 100'400'499;
  // 61.5 rounds up to 62, and the fan's 40.2 down to 40.
  first.temperatureCelsius = 61.5;
  first.fanPercent = 40.2;
  // Temperature and fan stay unset here; the answer still needs a 0;0 pair so that the list keeps
  // two numbers per device.
  DeviceFigures second;
  second.index = 1;
  // 51200.5 kH/s, exactly half, rounds up to 51201.
  second.hashrate = 51'200'500;
  s.devices = {first, second};
  return s;
}

TEST(GetstatAnswer, FieldsFollowTheDocumentedOrder) {
  const json expected = json::array({
      "vantorick 1.2.3",    // 0: name and version
      "3",                  // 1: whole minutes
      "151600;12;3",        // 2: total kH/s; accepted; rejected (stale ones too)
      "100400;51201",       // 3: per device kH/s, rounded
      "0;0;0",              // 4: no second coin
      "off;off",            // 5: off per device
      "62;40;0;0",          // 6: temperature;fan per device, 0 without a sensor
      "pool.example:3333",  // 7: the pool
      "4;3;0;0",            // 8: invalid; pool switches
  });
  // Comparing the whole array also catches a missing field or a number where the format has a
  // string.
  EXPECT_EQ(getstatResult(twoDeviceSnapshot(), "1.2.3"), expected);
}

// Each row spoils one figure of the good snapshot and reads the one field it should show up in.
// The neighbours in that field must survive: a NaN total gives "0;12;3", not an empty field.
TEST(GetstatAnswer, OddFiguresBecomeZeroOrEmpty) {
  struct Case {
    std::string name;
    std::function<void(MinerSnapshot&)> change;
    // Index into the result array, 0 to 8.
    std::size_t field;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"no devices: empty lists", [](MinerSnapshot& s) { s.devices.clear(); }, 3, ""},
      {"no devices: no off", [](MinerSnapshot& s) { s.devices.clear(); }, 5, ""},
      {"no devices: no sensors", [](MinerSnapshot& s) { s.devices.clear(); }, 6, ""},
      {"no pool yet", [](MinerSnapshot& s) { s.poolHost.reset(); }, 7, ""},
      {"NaN rate", [nan](MinerSnapshot& s) { s.hashrate = nan; }, 2, "0;12;3"},
      {"infinite device rate", [infinity](MinerSnapshot& s) { s.devices[0].hashrate = infinity; },
       3, "0;51201"},
      {"negative temperature", [](MinerSnapshot& s) { s.devices[0].temperatureCelsius = -5; }, 6,
       "0;40;0;0"},
      {"clock behind the start", [](MinerSnapshot& s) { s.sampledAt = s.startedAt - 1s; }, 1, "0"},
      {"59 s is no minute", [](MinerSnapshot& s) { s.sampledAt = s.startedAt + 59s; }, 1, "0"},
      {"negative counts", [](MinerSnapshot& s) { s.rejectedCandidates = -1; }, 8, "0;3;0;0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh snapshot for each row, so that one row's change cannot reach the next.
    auto snapshot = twoDeviceSnapshot();
    c.change(snapshot);
    const auto result = getstatResult(snapshot, "1.2.3");
    // Fatal, because indexing a const json array past its end is undefined behaviour.
    ASSERT_EQ(result.size(), 9u);
    EXPECT_EQ(result[c.field], c.text);
  }
}

TEST(GetstatAnswer, LinesAreOneObjectEach) {
  const auto snapshot = twoDeviceSnapshot();
  const std::string line = getstatResultLine(0, snapshot, "1.2.3");
  ASSERT_TRUE(line.ends_with("}\n"));
  // The first newline found is the last character, so there is exactly one and a reader splitting
  // by lines gets the whole object.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Checked as text, since the order of members is lost once the line is parsed.
  EXPECT_TRUE(line.starts_with(R"({"id":0,"jsonrpc":"2.0","result":[)")) << line;
  EXPECT_EQ(json::parse(line)["result"], getstatResult(snapshot, "1.2.3"));
  // A string id comes back as a string, not only a number as above.
  EXPECT_EQ(json::parse(getstatResultLine("x", snapshot, "1"))["id"], "x");

  // The first three codes are the ones JSON-RPC 2.0 reserves; the last two lie in the range it
  // leaves to servers.
  const std::vector<std::pair<GetstatFault, int>> errors{
      {GetstatFault::parseError, -32700},     {GetstatFault::invalidRequest, -32600},
      {GetstatFault::methodNotFound, -32601}, {GetstatFault::unauthorized, -32000},
      {GetstatFault::lineTooLong, -32001},
  };
  for (const auto& [fault, code] : errors) {
    const std::string error = getstatErrorLine(9, fault);
    EXPECT_EQ(error.find('\n'), error.size() - 1);
    const auto document = json::parse(error);
    EXPECT_EQ(document["id"], 9);
    EXPECT_EQ(document["jsonrpc"], "2.0");
    EXPECT_EQ(document["error"]["code"], code);
    EXPECT_TRUE(document["error"]["message"].is_string());
    EXPECT_FALSE(document.contains("result"));
  }
  // Compared byte for byte: a null id is written out, and the error member comes last. A default
  // nlohmann object sorts its keys and would put "error" before "id".
  EXPECT_EQ(getstatErrorLine(nullptr, GetstatFault::unauthorized),
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":"
            "\"Unauthorized\"}}\n");
}

}  // namespace
}  // namespace vantorick
