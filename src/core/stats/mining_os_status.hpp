#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// The version the miner reports to the mining OSes' agents.
std::string_view minerVersion();

// The PCI bus number of a bus id ("0000:1a:00.0" or "1a:00.0" is 26); nothing for any other
// text.
std::optional<std::int64_t> pciBusNumber(std::string_view busID);

// The mmpOS agent's document, the same as the package's mmp-stats.sh prints: `busid` (decimal
// bus numbers; `index` in its place unless every device has one), `hash` in kH/s, `units`,
// `air` = [accepted, invalid, rejected], per-device `shares`, `miner_name`, `miner_version`.
// Every per-device array follows the snapshot's devices; counts below zero or not finite are 0.
nlohmann::json mmposStatus(const MinerSnapshot& snapshot, std::string_view version);

}  // namespace vantorick
