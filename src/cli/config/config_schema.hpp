#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorick {

// The range of --temp-limit and of a device's temp-limit, in degrees Celsius.
inline constexpr std::int64_t kTemperatureLimitLowest = 30;
inline constexpr std::int64_t kTemperatureLimitHighest = 120;

// How a config file spells a setting.
enum class ConfigValueKind {
  text,     // a string
  integer,  // a whole number within [lower, upper]
  choice,   // one of `choices`
  path,     // a file name; relative to the config file's folder
  urls,     // a string or a list of strings, joined with commas
  devices,  // a device list (a string or a list), or the per-device section
  flag,     // true or false
};

// One setting of `mine` or `benchmark` under its long option name.
struct ConfigKey {
  std::string_view name;
  ConfigValueKind kind = ConfigValueKind::text;
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  std::string_view choices;      // "a|b|c" for a choice
  std::string_view defaultText;  // as `config --print` shows an unset setting
  std::string_view environment;  // the variable that stands for it, ranked below the file
};

// Every setting a config file may hold, in the order `config --print` shows them.
const std::vector<ConfigKey>& configKeys();
const ConfigKey* findConfigKey(std::string_view name);

// The settings of a per-device section besides "enabled": the temperature limit and the
// tuning values that override the autotune cache for that card.
const std::vector<ConfigKey>& deviceConfigKeys();
const ConfigKey* findDeviceConfigKey(std::string_view name);

// Keys that would hold a secret in the clear, and where the secret belongs instead.
struct SecretKey {
  std::string_view name;
  std::string_view instead;
};
const std::vector<SecretKey>& refusedSecretKeys();

}  // namespace vantorick
