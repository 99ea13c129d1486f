/*
 * Reduces the kernel's thermal zone files to one state. readThermalState walks the zone
 * directories, zoneState compares each temperature with the zone's trip points, and the two small
 * readers turn a missing or unparsable file into nullopt. Nothing is kept between calls, so each
 * call reads the files again.
 */
#include "core/tuning/thermal_state.hpp"

#include <fstream>
#include <optional>
#include <string>

namespace vantorick {
namespace {

std::optional<long long> readNumber(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::optional<std::string> readWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
}

ThermalState zoneState(const std::filesystem::path& zone) {
  const auto temperature = readNumber(zone / "temp");
  if (!temperature) return ThermalState::unknown;
  ThermalState state = ThermalState::nominal;
  for (int trip = 0;; ++trip) {
    const auto prefix = "trip_point_" + std::to_string(trip) + "_";
    const auto type = readWord(zone / (prefix + "type"));
    // The first number without a type file ends the loop, so trip points after a gap are not seen.
    if (!type) break;
    const auto limit = readNumber(zone / (prefix + "temp"));
    // Zero or negative trip temperatures mean the trip point is disabled.
    if (!limit || *limit <= 0 || *temperature < *limit) continue;
    if (*type == "hot" || *type == "critical") return ThermalState::critical;
    // The loop goes on after a passive trip, because a later hot or critical one outranks it.
    if (*type == "passive") state = ThermalState::serious;
  }
  return state;
}

}  // namespace

ThermalState readThermalState(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator zones(root, error);
  if (error) return ThermalState::unknown;
  ThermalState worst = ThermalState::unknown;
  for (const auto& entry : zones) {
    if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
    const ThermalState state = zoneState(entry.path());
    if (state == ThermalState::unknown) continue;
    // The comparison needs the enumerators to be numbered by severity; unknown is handled apart,
    // so its own number does not matter.
    if (worst == ThermalState::unknown || static_cast<int>(state) > static_cast<int>(worst)) {
      worst = state;
    }
  }
  return worst;
}

}  // namespace vantorick
