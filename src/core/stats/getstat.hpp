#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// The JSON-RPC status format GPU farm monitors read over plain TCP ("getstat"): one request
// object per line, one answer per line. Pure: no sockets here.

// Why a line gets an error answer instead of a result. The codes are JSON-RPC's own where it
// has one.
enum class GetstatFault {
  parseError,      // -32700: not JSON
  invalidRequest,  // -32600: JSON, but not a request object
  methodNotFound,  // -32601: unknown methods and the format's control methods
  unauthorized,    // -32000: a token is set and the password is missing or wrong
  lineTooLong,     // -32001: the line exceeds the server's limit; the connection closes
};

int getstatFaultCode(GetstatFault fault);

struct GetstatRequest {
  // A number, a string or null, echoed in the answer as given.
  nlohmann::json id = nullptr;
  std::string method;
  // The request's "psw"; the token when the server asks for one.
  std::optional<std::string> password;
};

// A parsed line: `fault` is set when it is no usable request; `request.id` is still the
// line's id whenever one could be read, so that the error answers it.
struct GetstatParsed {
  GetstatRequest request;
  std::optional<GetstatFault> fault;
};

// One line without its line break (a trailing '\r' is dropped). Never throws.
GetstatParsed parseGetstatRequest(std::string_view line);

// Whether the method is one the server answers with the status array.
bool isGetstatMethod(std::string_view method);

// The nine-string status array of the format, in its documented order:
//  0 "vantorick <version>"; 1 whole minutes since the session started;
//  2 "total kH/s;accepted;rejected" (rejected counts the pool's stale rejections too);
//  3 each device's kH/s joined by ';'; 4 "0;0;0" and 5 "off" per device (no second coin);
//  6 "temperature;fan" per device, all joined by ';' (0 where the device has no sensor);
//  7 the pool "host:port" (empty before there is one);
//  8 "invalid;pool switches;0;0", invalid being the GPU candidates the CPU check rejected.
// Rates are rounded to whole kH/s; figures below zero or not finite are 0.
nlohmann::json getstatResult(const MinerSnapshot& snapshot, std::string_view version);

// Answer lines, each ending in '\n'.
std::string getstatResultLine(const nlohmann::json& id, const MinerSnapshot& snapshot,
                              std::string_view version);
std::string getstatErrorLine(const nlohmann::json& id, GetstatFault fault);

}  // namespace vantorick
