/*
 * Turns a miner snapshot into the JSON status document for a mining OS agent. One pass over the
 * devices fills parallel arrays, in which a given position stands for the same device throughout,
 * and the arrays are then moved into the document. Bus ids are parsed on the way, and whether that
 * worked for every device decides which identifier array is published.
 */
#include "core/stats/mining_os_status.hpp"

#include <cmath>
#include <string>

#include "core/common/bytes.hpp"

namespace vantorick {
namespace {

using nlohmann::json;

// The comparison alone turns NaN and negatives into 0; the finite check also stops infinity, which
// JSON cannot represent.
double count(double value) {
  return std::isfinite(value) && value > 0 ? value : 0;
}
std::int64_t count(std::int64_t value) {
  return value > 0 ? value : 0;
}

}  // namespace

std::string_view minerVersion() {
  return VANTORICK_VERSION;
}

std::optional<std::int64_t> pciBusNumber(std::string_view busID) {
  // [domain:]bus:device.function, hexadecimal, the function 0-7.
  if (busID.size() == 12) {
    if (busID[4] != ':') return std::nullopt;
    for (const char c : busID.substr(0, 4))
      if (hexDigitValue(c) < 0) return std::nullopt;
    // Drops the domain and its colon, so "0000:1a:00.0" goes on as "1a:00.0".
    busID.remove_prefix(5);
  }
  if (busID.size() != 7 || busID[2] != ':' || busID[5] != '.' || busID[6] < '0' || busID[6] > '7') {
    return std::nullopt;
  }
  for (const std::size_t at : {0, 1, 3, 4})
    if (hexDigitValue(busID[at]) < 0) return std::nullopt;
  return hexDigitValue(busID[0]) * 16 + hexDigitValue(busID[1]);
}

json mmposStatus(const MinerSnapshot& snapshot, std::string_view version) {
  json buses = json::array(), indexes = json::array(), hash = json::array();
  json accepted = json::array(), rejected = json::array(), invalid = json::array();
  bool everyBus = true;
  for (std::size_t place = 0; place < snapshot.devices.size(); ++place) {
    const auto& device = snapshot.devices[place];
    const auto bus = device.pciBusID ? pciBusNumber(*device.pciBusID) : std::nullopt;
    everyBus = everyBus && bus.has_value();
    // The 0 only keeps the arrays aligned: one device without a bus number leaves this whole array
    // unpublished.
    buses.push_back(bus.value_or(0));
    // A negative index gives way to the device's position in the snapshot.
    indexes.push_back(device.index >= 0 ? device.index : static_cast<std::int64_t>(place));
    hash.push_back(count(device.hashrate) / 1000);
    accepted.push_back(count(device.shares.accepted));
    rejected.push_back(count(device.shares.rejected));
    invalid.push_back(count(device.rejectedCandidates));
  }
  json document;
  if (everyBus) {
    document["busid"] = std::move(buses);
  } else {
    document["index"] = std::move(indexes);
  }
  document["hash"] = std::move(hash);
  document["units"] = "khs";
  document["air"] = {count(snapshot.shares.accepted), count(snapshot.rejectedCandidates),
                     count(snapshot.shares.rejected)};
  document["shares"] = {{"accepted", std::move(accepted)},
                        {"rejected", std::move(rejected)},
                        {"invalid", std::move(invalid)}};
  document["miner_name"] = "vantorick";
  document["miner_version"] = std::string(version);
  return document;
}

}  // namespace vantorick
