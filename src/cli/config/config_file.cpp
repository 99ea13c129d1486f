/*
 * Reads a JSON config file and lays its settings under those of the command line. parseConfigText
 * checks the syntax and repeated keys, Reader checks names and values against the schema and turns
 * them into option text, and applyConfigFile copies in what the command accepts and the command
 * line left open. Per-device sections travel separately, keyed as written, until
 * resolveDeviceSections matches them to the devices present. Faults found here stop the work with
 * a ConfigError that names the file and, where there is one, the key path.
 */
#include "cli/config/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/config/config_schema.hpp"
#include "core/gpu/device_selection.hpp"

namespace vantorick {
namespace {

using json = nlohmann::json;

// Levenshtein distance, to point a typo at the key meant.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Returns text to append to an error, or nothing when no known name is within two edits. "enabeld"
// is two edits from "enabled" and gets the hint. On a tie the earlier candidate stays, as only a
// smaller distance replaces it.
std::string suggestion(std::string_view name, const std::vector<std::string_view>& known) {
  std::string_view best;
  std::size_t bestDistance = 3;  // farther than two edits is no typo
  for (const auto candidate : known) {
    const std::size_t distance = editDistance(name, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best.empty() ? "" : "; did you mean \"" + std::string(best) + "\"?";
}

// Checks one parsed document against the schema. The path is kept for messages, and its folder for
// resolving relative file names; the folder is empty when the config was named without one.
class Reader {
 public:
  explicit Reader(const std::string& path)
      : path_(path), folder_(std::filesystem::path(path).parent_path()) {}

  // Being noreturn, it can end a branch or a whole function that must return a value, as in
  // text().
  [[noreturn]] void fail(const std::string& keyPath, const std::string& fault) const {
    throw ConfigError(path_ + ": " + keyPath + ": " + fault);
  }

  static std::string rangeText(const ConfigKey& key) {
    return std::to_string(key.lower) + " to " + std::to_string(key.upper);
  }

  std::int64_t integer(const std::string& keyPath, const ConfigKey& key, const json& value) const {
    // A number written with a fraction or exponent is stored as a float, so 5.0 is refused even
    // though it is whole.
    if (value.is_number_float()) {
      fail(keyPath, "expected a whole number from " + rangeText(key));
    }
    // The JSON library stores 5 as unsigned and -5 as signed, so each form has its own test. The
    // unsigned one is compared with INT64_MAX before the cast; otherwise 9223372036854775808 would
    // turn negative. Strings, booleans and null match neither form and get the range message.
    const bool inRange =
        (value.is_number_integer() && !value.is_number_unsigned() &&
         value.get<std::int64_t>() >= key.lower && value.get<std::int64_t>() <= key.upper) ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) &&
         static_cast<std::int64_t>(value.get<std::uint64_t>()) >= key.lower &&
         static_cast<std::int64_t>(value.get<std::uint64_t>()) <= key.upper);
    if (!inRange) fail(keyPath, "expected a number from " + rangeText(key));
    return value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                      : value.get<std::int64_t>();
  }

  // The option text of one setting.
  std::string text(const std::string& keyPath, const ConfigKey& key, const json& value) const {
    switch (key.kind) {
      case ConfigValueKind::text:
        if (!value.is_string()) fail(keyPath, "expected a string");
        return value.get<std::string>();
      case ConfigValueKind::integer:
        return std::to_string(integer(keyPath, key, value));
      case ConfigValueKind::choice: {
        const std::string choices(key.choices);
        if (!value.is_string()) fail(keyPath, "expected one of " + choices);
        const std::string given = value.get<std::string>();
        std::istringstream list(choices);
        // The choices are one string split at "|", and a value must match one part exactly,
        // including case.
        for (std::string choice; std::getline(list, choice, '|');) {
          if (choice == given) return given;
        }
        fail(keyPath, "expected one of " + choices + ", not \"" + given + "\"");
      }
      case ConfigValueKind::path: {
        if (!value.is_string() || value.get<std::string>().empty()) {
          fail(keyPath, "expected a file name");
        }
        const std::string name = value.get<std::string>();
        // A relative name means the same file wherever the miner is started from.
        if (name.starts_with("/") || name.starts_with("~") || folder_.empty()) return name;
        return (folder_ / name).lexically_normal().string();
      }
      case ConfigValueKind::urls:
        return joined(keyPath, value, "expected a URL or a list of URLs", false);
      case ConfigValueKind::devices:
        return joined(keyPath, value,
                      "expected \"all\", a list of device indexes and PCI bus ids, or an object "
                      "of per-device settings",
                      true);
      // A flag has no option text: read() turns top-level flags into set members, and
      // deviceSection handles "enabled" before calling here.
      case ConfigValueKind::flag:
        break;
    }
    fail(keyPath, "expected true or false");
  }

  // A string as it is, or a list of strings (and indexes) joined with commas.
  std::string joined(const std::string& keyPath, const json& value, const std::string& fault,
                     bool indexes) const {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array() || value.empty()) fail(keyPath, fault);
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& element = value[i];
      std::string part;
      if (element.is_string()) {
        part = element.get<std::string>();
      } else if (indexes && element.is_number_unsigned()) {
        part = std::to_string(element.get<std::uint64_t>());
      } else {
        fail(keyPath + "[" + std::to_string(i) + "]", fault);
      }
      text.append(i == 0 ? "" : ",").append(part);
    }
    return text;
  }

  // Checks the form of the key and the settings, not whether the device exists; that waits for
  // resolveDeviceSections, which is given the devices present.
  TextMap deviceSection(const std::string& deviceKey, const json& section) const {
    const std::string sectionPath = deviceSectionPath(deviceKey);
    const bool index =
        !deviceKey.empty() && std::all_of(deviceKey.begin(), deviceKey.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
    if (!index && !gpu::normalizedBusId(deviceKey)) {
      fail(sectionPath, "expected a device index or a PCI bus id (0000:03:00.0 or 03:00.0)");
    }
    if (!section.is_object()) fail(sectionPath, "expected an object of settings");
    TextMap settings;
    for (const auto& [name, value] : section.items()) {
      const std::string keyPath = sectionPath + "." + name;
      if (name == "enabled") {
        if (!value.is_boolean()) fail(keyPath, "expected true or false");
        // Unlike a top-level flag, false is kept here, because it has to reach
        // resolveDeviceSections, which compares this text with "true".
        settings[name] = value.get<bool>() ? "true" : "false";
        continue;
      }
      const ConfigKey* key = findDeviceConfigKey(name);
      if (!key) {
        std::vector<std::string_view> known{"enabled"};
        std::string list = "enabled";
        for (const auto& k : deviceConfigKeys()) {
          known.push_back(k.name);
          list.append(", ").append(k.name);
        }
        fail(keyPath,
             "unknown device setting" + suggestion(name, known) + " (a device takes " + list + ")");
      }
      settings[name] = text(keyPath, *key, value);
    }
    return settings;
  }

  // Top-level settings go three ways: devices given as an object become sections, true flags
  // become names, and the rest becomes option text. Members come in key order, so with several
  // faults the alphabetically first key is the one reported.
  ConfigFile read(const json& document) const {
    if (!document.is_object()) {
      throw ConfigError(path_ + ": expected a JSON object of settings");
    }
    ConfigFile file;
    file.path = path_;
    for (const auto& [name, value] : document.items()) {
      // Tested before the schema lookup, so that a secret gets its own advice instead of "unknown
      // key". The message holds the key but not the value.
      for (const auto& secret : refusedSecretKeys()) {
        if (name == secret.name) {
          fail(name, "a secret does not belong in the config file in the clear; " +
                         std::string(secret.instead));
        }
      }
      const ConfigKey* key = findConfigKey(name);
      if (!key) {
        std::vector<std::string_view> known;
        for (const auto& k : configKeys()) known.push_back(k.name);
        fail(name, "unknown key" + suggestion(name, known));
      }
      if (key->kind == ConfigValueKind::devices && value.is_object()) {
        for (const auto& [deviceKey, section] : value.items()) {
          file.deviceSections[deviceKey] = deviceSection(deviceKey, section);
        }
      } else if (key->kind == ConfigValueKind::flag) {
        if (!value.is_boolean()) fail(name, "expected true or false");
        // False adds nothing, the same as leaving the key out, so a file can turn a flag on but
        // cannot cancel one given on the command line.
        if (value.get<bool>()) file.flags.insert(name);
      } else {
        file.options[name] = text(name, *key, value);
      }
    }
    return file;
  }

 private:
  std::string path_;
  std::filesystem::path folder_;
};

// "line 3, column 7" of a byte offset (counted from 1, as parsers report it).
std::string positionText(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// The quotes set the key apart from the dots around it, since a bus id holds dots and colons
// itself: devices."0000:03:00.0".temp-limit.
std::string deviceSectionPath(std::string_view deviceKey) {
  return "devices.\"" + std::string(deviceKey) + "\"";
}

// The finished document no longer shows that a key was repeated, so a callback watches the keys
// while parsing. It keeps a stack with one entry for each open object, holding the keys seen and
// the object's path. A second "x" inside section "0" is reported as devices."0".x.
ConfigFile parseConfigText(const std::string& path, std::string_view text) {
  // A key given twice would hide one of its values, as a typo would.
  std::vector<std::pair<NameSet, std::string>> objects;  // keys seen, and the object's path
  std::string lastKey;
  std::optional<std::string> duplicate;
  const auto pathOf = [&objects](const std::string& key) {
    if (objects.empty() || objects.back().second.empty()) return key;
    if (objects.back().second == "devices") return deviceSectionPath(key);
    return objects.back().second + "." + key;
  };
  const json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      // The key read last is the one whose value opens this object, so it extends the path. The
      // outermost object has an empty path, which makes its keys appear bare.
      objects.push_back({{}, objects.empty() ? "" : pathOf(lastKey)});
    } else if (event == json::parse_event_t::object_end) {
      objects.pop_back();
    } else if (event == json::parse_event_t::key && !objects.empty()) {
      lastKey = parsed.get<std::string>();
      // Only the first repeat is remembered, and parsing goes on, so a syntax error further down
      // takes precedence over it.
      if (!objects.back().first.insert(lastKey).second && !duplicate) duplicate = pathOf(lastKey);
    }
    // Returning true keeps the element; false would drop it from the document.
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), track);
  } catch (const json::parse_error& error) {
    throw ConfigError(path + ": " + positionText(text, error.byte) + ": not valid JSON");
  }
  if (duplicate) throw ConfigError(path + ": " + *duplicate + ": given twice");
  return Reader(path).read(document);
}

// An empty file opens and reads without an error here, and is then refused by the parser as not
// valid JSON.
ConfigFile readConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot be read (" + std::strerror(errno) + ")");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ConfigError(path + ": cannot be read (" + std::strerror(errno) + ")");
  return parseConfigText(path, text.str());
}

// The option wins over the variable even when its value is empty, while an empty variable counts
// as unset.
std::optional<std::string> configFileName(const ParsedCommandLine& parsed,
                                          const EnvironmentLookup& environment) {
  if (const auto given = parsed.option("config")) return given;
  if (auto variable = environment("VANTORICK_CONFIG"); variable && !variable->empty()) {
    return variable;
  }
  return std::nullopt;
}

// Expects options straight from the command line, since names already present are taken as given
// there and are not replaced. Having no config file is no fault and leaves parsed untouched.
void applyConfigFile(ParsedCommandLine& parsed, const NameSet& acceptedValues,
                     const NameSet& acceptedFlags, const EnvironmentLookup& environment) {
  const auto name = configFileName(parsed, environment);
  if (!name) return;
  const ConfigFile file = readConfigFile(*name);
  parsed.configFile = file.path;
  const auto givenOnTheCommandLine = [&parsed](const std::string& key) {
    return parsed.options.contains(key) || parsed.flags.contains(key);
  };
  for (const auto& [key, value] : file.options) {
    // The whole file has been checked by now, but settings this command does not accept are passed
    // over in silence, so one file can serve several commands.
    if (!acceptedValues.contains(key) || givenOnTheCommandLine(key)) continue;
    parsed.options[key] = value;
    parsed.fromFile.insert(key);
  }
  for (const auto& key : file.flags) {
    if (!acceptedFlags.contains(key) || givenOnTheCommandLine(key)) continue;
    parsed.flags.insert(key);
    parsed.fromFile.insert(key);
  }
  // Sections fill no option, so they are copied even when the command line names devices, and they
  // are not entered in fromFile.
  if (acceptedValues.contains("devices")) parsed.deviceSections = file.deviceSections;
}

// Turns sections keyed by index or bus id into settings keyed by device index. All sections must
// match a device, including those that only disable one.
std::map<std::size_t, DeviceSettings> resolveDeviceSections(
    const ParsedCommandLine& parsed, const std::vector<std::optional<std::string>>& busIds) {
  std::map<std::size_t, DeviceSettings> settings;
  std::map<std::size_t, std::string> named;  // device -> the key that named it
  for (const auto& [deviceKey, section] : parsed.deviceSections) {
    const std::string path = parsed.configFile + ": " + deviceSectionPath(deviceKey);
    const auto index = gpu::findDevice(path, deviceKey, busIds);
    if (!index) {
      throw ConfigError(path +
                        ": no such device; devices present: " + gpu::presentDevicesText(busIds));
    }
    // An index and a bus id can mean the same device. If "0" and "03:00.0" both resolve to device
    // 0, the second in key order fails and names the first, so neither overrides the other
    // unnoticed.
    if (const auto earlier = named.find(*index); earlier != named.end()) {
      throw ConfigError(path + ": names device " + std::to_string(*index) + ", as " +
                        deviceSectionPath(earlier->second) + " does");
    }
    named[*index] = deviceKey;
    // Creates the entry even when the section is empty, so a device named with {} still appears
    // with default settings.
    DeviceSettings& device = settings[*index];
    for (const auto& [name, value] : section) {
      if (name == "enabled") {
        device.enabled = value == "true";
      } else if (name == "temp-limit") {
        // Relies on temp-limit being an integer key in the schema, so that its text comes from
        // Reader::integer; std::stoll throws when the text does not start with a number.
        device.temperatureLimit = std::stoll(value);
      } else {
        device.tuning[name] = value;
      }
    }
  }
  return settings;
}

}  // namespace vantorick
