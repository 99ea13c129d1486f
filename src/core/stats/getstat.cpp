/*
 * Parses getstat request lines and builds the answer lines from a miner snapshot.
 * parseGetstatRequest yields either a usable request or a fault, and the caller then picks
 * getstatResultLine or getstatErrorLine, passing the parsed id back in. The functions keep no
 * state between calls. Numbers pass through the `whole` helpers on their way into the status
 * strings, except the minutes.
 */
#include "core/stats/getstat.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vantorick {
namespace {

using nlohmann::json;

std::int64_t whole(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  // The limit lies below the int64 maximum of about 9.22e18, so llround cannot overflow.
  if (value >= 9.0e18) return 0;
  return std::llround(value);
}

std::int64_t whole(std::int64_t value) {
  return value > 0 ? value : 0;
}

// Divides before rounding: 1,499,600 H/s is 1499.6 and gives "1500", while 499 H/s gives "0".
std::string kilohashes(double hashesPerSecond) {
  return std::to_string(whole(hashesPerSecond / 1000));
}

// Joins one piece per device with ';'.
template <typename Piece>
std::string perDevice(const MinerSnapshot& snapshot, Piece piece) {
  std::string text;
  for (const auto& device : snapshot.devices) {
    // The separator depends on text already being there, so a piece must not be empty: an empty
    // first piece would lose its ';' and shift the later devices.
    if (!text.empty()) text += ';';
    text += piece(device);
  }
  return text;
}

std::string dumpID(const json& id) {
  return id.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Booleans, arrays and objects are refused as ids.
bool acceptableID(const json& id) {
  return id.is_null() || id.is_number() || id.is_string();
}

}  // namespace

int getstatFaultCode(GetstatFault fault) {
  switch (fault) {
    case GetstatFault::parseError:
      return -32700;
    case GetstatFault::invalidRequest:
      return -32600;
    case GetstatFault::methodNotFound:
      return -32601;
    case GetstatFault::unauthorized:
      return -32000;
    case GetstatFault::lineTooLong:
      return -32001;
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new fault lacks its case.
  return -32603;
}

namespace {

std::string_view faultMessage(GetstatFault fault) {
  switch (fault) {
    case GetstatFault::parseError:
      return "Parse error";
    case GetstatFault::invalidRequest:
      return "Invalid request";
    case GetstatFault::methodNotFound:
      return "Method not found";
    case GetstatFault::unauthorized:
      return "Unauthorized";
    case GetstatFault::lineTooLong:
      return "Request too long";
  }
  return "Internal error";
}

}  // namespace

GetstatParsed parseGetstatRequest(std::string_view line) {
  GetstatParsed parsed;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Invalid UTF-8 and trailing text after the object are parse errors too.
  const json document = json::parse(line.begin(), line.end(), nullptr, false);
  if (document.is_discarded()) {
    parsed.fault = GetstatFault::parseError;
    return parsed;
  }
  if (!document.is_object()) {
    parsed.fault = GetstatFault::invalidRequest;
    return parsed;
  }
  // The id is read before the other members are checked, so a request with a bad method still gets
  // its own id back. After a parse error, or with an unacceptable id, it stays null.
  if (const auto id = document.find("id"); id != document.end()) {
    if (!acceptableID(*id)) {
      parsed.fault = GetstatFault::invalidRequest;
      return parsed;
    }
    parsed.request.id = *id;
  }
  const auto method = document.find("method");
  const auto password = document.find("psw");
  const auto version = document.find("jsonrpc");
  // "psw" and "jsonrpc" may be missing, but a present version must be the string "2.0"; the number
  // 2.0 is refused.
  if (method == document.end() || !method->is_string() ||
      (password != document.end() && !password->is_string()) ||
      (version != document.end() && *version != "2.0")) {
    parsed.fault = GetstatFault::invalidRequest;
    return parsed;
  }
  parsed.request.method = method->get<std::string>();
  if (password != document.end()) parsed.request.password = password->get<std::string>();
  return parsed;
}

bool isGetstatMethod(std::string_view method) {
  return method == "miner_getstat1" || method == "miner_getstat2";
}

json getstatResult(const MinerSnapshot& snapshot, std::string_view version) {
  const auto& shares = snapshot.shares;
  // Each count is clamped before the sum, so a negative one cannot lower the other: -3 and 5 give
  // 5.
  const std::int64_t rejected = whole(shares.rejected) + whole(shares.stale);
  // Rounds down to completed minutes: 119 seconds give 1.
  const auto minutes = static_cast<std::int64_t>(std::floor(snapshot.elapsedSeconds() / 60));
  // Readers find these values by position, so the order is part of the format and an unused slot
  // still needs its placeholder.
  std::array<std::string, 9> fields{
      "vantorick " + std::string(version),
      std::to_string(minutes),
      kilohashes(snapshot.hashrate) + ";" + std::to_string(whole(shares.accepted)) + ";" +
          std::to_string(rejected),
      perDevice(snapshot, [](const DeviceFigures& d) { return kilohashes(d.hashrate); }),
      "0;0;0",
      perDevice(snapshot, [](const DeviceFigures&) { return std::string("off"); }),
      perDevice(snapshot,
                [](const DeviceFigures& d) {
                  // Each device adds two numbers, so device i sits at 2i and 2i+1: 65 degrees at
                  // 40% and 70 at 55% give "65;40;70;55". The 0 for a missing reading keeps later
                  // pairs aligned.
                  return std::to_string(whole(d.temperatureCelsius.value_or(0))) + ";" +
                         std::to_string(whole(d.fanPercent.value_or(0)));
                }),
      snapshot.poolHost.value_or(""),
      std::to_string(whole(snapshot.rejectedCandidates)) + ";" +
          std::to_string(whole(snapshot.poolSwitches)) + ";0;0",
  };
  json result = json::array();
  for (auto& field : fields) result.push_back(std::move(field));
  return result;
}

std::string getstatResultLine(const json& id, const MinerSnapshot& snapshot,
                              std::string_view version) {
  // dump without indentation emits no raw line feed and escapes those inside strings, so the final
  // one is the only one and the answer stays on a single line.
  return "{\"id\":" + dumpID(id) + ",\"jsonrpc\":\"2.0\",\"result\":" +
         getstatResult(snapshot, version).dump(-1, ' ', false, json::error_handler_t::replace) +
         "}\n";
}

std::string getstatErrorLine(const json& id, GetstatFault fault) {
  const json error{{"code", getstatFaultCode(fault)}, {"message", faultMessage(fault)}};
  // Joined as text because a json object sorts its keys, which would put "error" ahead of "id".
  return "{\"id\":" + dumpID(id) + ",\"jsonrpc\":\"2.0\",\"error\":" + error.dump() + "}\n";
}

}  // namespace vantorick
