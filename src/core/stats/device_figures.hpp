#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/enum_text.hpp"

namespace vantorick {

// What one device of a rig does. `skipped`: too small for the table; `failed`: waiting to be
// retried after an error; `paused`: at or above the temperature limit, or held by the operator
// (the figures' `pauseReason` tells which).
enum class DeviceState { starting, building, mining, paused, failed, skipped, stopped };

template <>
struct EnumCases<DeviceState> {
  static constexpr std::array<std::pair<DeviceState, std::string_view>, 7> all{{
      {DeviceState::starting, "starting"},
      {DeviceState::building, "building"},
      {DeviceState::mining, "mining"},
      {DeviceState::paused, "paused"},
      {DeviceState::failed, "failed"},
      {DeviceState::skipped, "skipped"},
      {DeviceState::stopped, "stopped"},
  }};
};

inline constexpr std::string_view kPauseReasonOperator = "operator";
inline constexpr std::string_view kPauseReasonTemperature = "temperature";

// The shares one device found, by what became of them.
struct DeviceShares {
  std::int64_t found = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t stale = 0;
  friend bool operator==(const DeviceShares&, const DeviceShares&) = default;
};

// One device's own figures. `index` is the device's place in the `devices` listing.
struct DeviceFigures {
  std::int64_t index = 0;
  std::string name;
  std::optional<std::string> pciBusID;
  DeviceState state = DeviceState::starting;
  double hashrate = 0;
  double averageHashrate = 0;
  std::uint64_t nonces = 0;
  double searchSeconds = 0;
  double gpuSeconds = 0;
  // GPU candidates the CPU check confirmed, and those it did not (an unstable card).
  std::int64_t verifiedCandidates = 0;
  std::int64_t rejectedCandidates = 0;
  DeviceShares shares;
  std::optional<double> temperatureCelsius;
  std::optional<double> fanPercent;
  std::optional<double> powerWatts;
  std::int64_t restarts = 0;
  std::optional<std::string> lastError;
  // Why the device is held, when it is: kPauseReasonOperator or kPauseReasonTemperature (the
  // operator's first when both hold). Shown only while the state is `paused`.
  std::optional<std::string> pauseReason;
  friend bool operator==(const DeviceFigures&, const DeviceFigures&) = default;
};

void to_json(nlohmann::json& out, const DeviceFigures& device);
// Throws nlohmann::json::exception on a missing key or a wrong type.
void from_json(const nlohmann::json& in, DeviceFigures& device);

}  // namespace vantorick
