/*
 * Turns one control action and its JSON body into a call on MinerControl and an HTTP response. A
 * static table gives each action its permitted keys, a check and a run function. answerControl
 * finds the entry, parses the body, refuses unknown keys, applies the check and only then runs the
 * command. The run functions read their fields without testing them again, so they depend on that
 * order.
 */
#include "core/stats/control_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace vantorick {

namespace {

using nlohmann::json;

HTTPResponse badRequest(const std::string& reason) {
  return {"400 Bad Request", "text/plain", reason + "\n"};
}

// The key comes from the client: dump escapes quotes and line feeds, which keeps the reason on one
// line, and the replace handler stops it throwing on invalid UTF-8.
std::string quoted(const std::string& key) {
  return json(key).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string statusLine(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {200, "OK"},
      {202, "Accepted"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(code) + " " + reason;
  }
  // A code outside the table still gets a phrase: 204 becomes "204 OK" and 429 becomes "429
  // Error".
  return std::to_string(status) + (status < 400 ? " OK" : " Error");
}

// A rejected field: the reason, or none when the request is well formed.
using Check = std::optional<std::string>;

std::optional<std::int64_t> device(const json& request) {
  if (!request.contains("device")) return std::nullopt;
  // The cast keeps the value because checkDevice has already refused anything above the int64
  // maximum.
  return static_cast<std::int64_t>(request["device"].get<std::uint64_t>());
}

Check checkDevice(const json& request) {
  if (!request.contains("device")) return std::nullopt;
  const auto& value = request["device"];
  // The JSON parser stores 3 as unsigned, but -1 as signed and 3.0 as floating point, so both of
  // those are refused.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return "device must be a non-negative integer";
  }
  return std::nullopt;
}

Check checkPool(const json& request) {
  if (!request.contains("position")) return "position is required";
  const auto& position = request["position"];
  // Positions count from 1, so 0 is refused. There is no upper bound here: a position of 99 goes
  // on to switchPool.
  if (!position.is_number_unsigned() || position.get<std::uint64_t>() < 1) {
    return "position must be an integer from 1";
  }
  if (request.contains("stay") && !request["stay"].is_boolean()) {
    return "stay must be true or false";
  }
  return std::nullopt;
}

Check checkNothing(const json&) {
  return std::nullopt;
}

struct Action {
  std::string_view name;
  // The keys a body may hold; one that is missing here is refused even if `check` or `run` would
  // read it.
  std::vector<std::string> keys;
  std::function<Check(const json&)> check;
  std::function<ControlOutcome(const json&, MinerControl&, const std::string&)> run;
};

const std::vector<Action>& actions() {
  static const std::vector<Action> table = {
      {"pause",
       {"device"},
       checkDevice,
       [](const json& r, MinerControl& c, const std::string& peer) {
         return c.pause(device(r), peer);
       }},
      {"resume",
       {"device"},
       checkDevice,
       [](const json& r, MinerControl& c, const std::string& peer) {
         return c.resume(device(r), peer);
       }},
      {"pool",
       {"position", "stay"},
       checkPool,
       [](const json& r, MinerControl& c, const std::string& peer) {
         const auto position = static_cast<std::size_t>(r["position"].get<std::uint64_t>());
         // An absent "stay" means false. One of another type would make value() throw, which
         // checkPool prevents.
         return c.switchPool(position, r.value("stay", false), peer);
       }},
      {"stop",
       {},
       checkNothing,
       [](const json&, MinerControl& c, const std::string& peer) { return c.stop(peer); }},
  };
  return table;
}

}  // namespace

HTTPResponse answerControl(std::string_view action, std::string_view body, MinerControl& control,
                           const std::string& peer) {
  const auto& table = actions();
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const Action& a) { return a.name == action; });
  if (found == table.end()) return {"404 Not Found", "text/plain", "not found\n"};
  // all_of is true for an empty range, so an empty body counts as {} too. For "pool" that still
  // ends in "position is required".
  const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  // Commands without arguments may come with no body at all.
  const json request = blank ? json::object() : json::parse(body, nullptr, false);
  if (request.is_discarded()) return badRequest("the body is not valid JSON");
  if (!request.is_object()) return badRequest("the body must be a JSON object");
  for (const auto& [key, value] : request.items()) {
    // Without this test a misspelt {"devise":3} sent to pause would pass checkDevice and run as a
    // request that names no device.
    if (std::find(found->keys.begin(), found->keys.end(), key) == found->keys.end()) {
      return badRequest("unknown key " + quoted(key));
    }
  }
  if (const auto reason = found->check(request)) return badRequest(*reason);
  // An exception from the command becomes a 500 with a fixed text; its own message is not passed
  // to the client.
  try {
    const ControlOutcome outcome = found->run(request, control, peer);
    // The content type follows the first character alone: a body starting with '{' or '[' is sent
    // as JSON, an empty one or one with a leading space as plain text.
    const bool document =
        !outcome.body.empty() && (outcome.body.front() == '{' || outcome.body.front() == '[');
    return {statusLine(outcome.status), document ? "application/json" : "text/plain", outcome.body};
  } catch (const std::exception&) {
    return {"500 Internal Server Error", "text/plain", "the command failed\n"};
  }
}

}  // namespace vantorick
