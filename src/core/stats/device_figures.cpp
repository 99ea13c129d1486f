/*
 * Converts DeviceFigures to and from JSON through the to_json and from_json functions that
 * nlohmann::json finds by argument type. Both sides use the same key names, so a renamed key must
 * change in both. Absent optional values are written as null, which keeps the set of keys the same
 * for every device.
 */
#include "core/stats/device_figures.hpp"

namespace vantorick {
namespace {

using nlohmann::json;

template <typename T>
json orNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

template <typename T>
void readNullable(const json& in, const char* key, std::optional<T>& field) {
  // at() throws when the key is missing, so only an explicit null clears the field.
  const json& value = in.at(key);
  if (value.is_null()) {
    field.reset();
  } else {
    field = value.get<T>();
  }
}

}  // namespace

// A pause reason is written only in the paused state. Figures that hold one while mining yield
// null, and reading them back does not give an equal object.
void to_json(json& out, const DeviceFigures& d) {
  out = json{{"index", d.index},
             {"name", d.name},
             {"pciBusID", orNull(d.pciBusID)},
             {"state", text(d.state)},
             {"hashrate", d.hashrate},
             {"averageHashrate", d.averageHashrate},
             {"nonces", d.nonces},
             {"searchSeconds", d.searchSeconds},
             {"gpuSeconds", d.gpuSeconds},
             {"verifiedCandidates", d.verifiedCandidates},
             {"rejectedCandidates", d.rejectedCandidates},
             {"shares",
              {{"found", d.shares.found},
               {"accepted", d.shares.accepted},
               {"rejected", d.shares.rejected},
               {"stale", d.shares.stale}}},
             {"temperatureCelsius", orNull(d.temperatureCelsius)},
             {"fanPercent", orNull(d.fanPercent)},
             {"powerWatts", orNull(d.powerWatts)},
             {"restarts", d.restarts},
             {"lastError", orNull(d.lastError)},
             {"pauseReason", d.state == DeviceState::paused ? orNull(d.pauseReason) : json()}};
}

// Fields are assigned one after another, so an exception part-way leaves `d` with a mix of new and
// old values.
void from_json(const json& in, DeviceFigures& d) {
  d.index = in.at("index").get<std::int64_t>();
  d.name = in.at("name").get<std::string>();
  readNullable(in, "pciBusID", d.pciBusID);
  const auto state = fromText<DeviceState>(in.at("state").get<std::string>());
  // An unknown state name throws the library's own type error, so a caller catching
  // json::exception handles it like any other malformed field.
  if (!state) throw json::type_error::create(302, "wrong value for state", &in);
  d.state = *state;
  d.hashrate = in.at("hashrate").get<double>();
  d.averageHashrate = in.at("averageHashrate").get<double>();
  d.nonces = in.at("nonces").get<std::uint64_t>();
  d.searchSeconds = in.at("searchSeconds").get<double>();
  d.gpuSeconds = in.at("gpuSeconds").get<double>();
  d.verifiedCandidates = in.at("verifiedCandidates").get<std::int64_t>();
  d.rejectedCandidates = in.at("rejectedCandidates").get<std::int64_t>();
  const json& shares = in.at("shares");
  // The values fill DeviceShares by position: found, accepted, rejected, stale must stay in the
  // order the struct declares them.
  d.shares = {shares.at("found").get<std::int64_t>(), shares.at("accepted").get<std::int64_t>(),
              shares.at("rejected").get<std::int64_t>(), shares.at("stale").get<std::int64_t>()};
  readNullable(in, "temperatureCelsius", d.temperatureCelsius);
  readNullable(in, "fanPercent", d.fanPercent);
  readNullable(in, "powerWatts", d.powerWatts);
  d.restarts = in.at("restarts").get<std::int64_t>();
  readNullable(in, "lastError", d.lastError);
  // Unlike the other keys this one may be missing; `d.pauseReason` then keeps the value it had.
  if (in.contains("pauseReason")) readNullable(in, "pauseReason", d.pauseReason);
}

}  // namespace vantorick
