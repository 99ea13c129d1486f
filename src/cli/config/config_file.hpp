#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/execution_options.hpp"
#include "core/common/error.hpp"

namespace vantorick {

// A config file that cannot be used; the text names the file, the key path and the fault.
class ConfigError : public Error {
 public:
  using Error::Error;
};

// A config file's settings as option texts, checked against the keys' kinds and ranges.
struct ConfigFile {
  std::string path;  // as named, for messages
  TextMap options;
  NameSet flags;
  std::map<std::string, TextMap, std::less<>> deviceSections;
};

// `text` read as the file `path`: relative file names are taken from the file's folder.
ConfigFile parseConfigText(const std::string& path, std::string_view text);
ConfigFile readConfigFile(const std::string& path);

// --config, else VANTORICK_CONFIG; none when neither names a file.
std::optional<std::string> configFileName(const ParsedCommandLine& parsed,
                                          const EnvironmentLookup& environment);

// Reads the config file named for this run, if any, and fills the options and flags among
// `acceptedValues` and `acceptedFlags` that the command line left open. The command line wins
// over the file; the environment variables that stand for options are read later, below both.
void applyConfigFile(ParsedCommandLine& parsed, const NameSet& acceptedValues,
                     const NameSet& acceptedFlags, const EnvironmentLookup& environment);

// What a per-device section sets for one device.
struct DeviceSettings {
  bool enabled = true;
  std::optional<std::int64_t> temperatureLimit;
  TextMap tuning;  // tuning option name -> value text
};

// The per-device sections against the devices present (their bus ids, in listing order),
// by listing index. A section for a device absent, or two for one device, is an error.
std::map<std::size_t, DeviceSettings> resolveDeviceSections(
    const ParsedCommandLine& parsed, const std::vector<std::optional<std::string>>& busIds);

// "devices.\"0000:03:00.0\"": the key path of a device's section.
std::string deviceSectionPath(std::string_view deviceKey);

}  // namespace vantorick
