#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vantorick {

using NameSet = std::set<std::string, std::less<>>;
using TextMap = std::map<std::string, std::string, std::less<>>;

// The split argument list: one command word, value options and flags (names without dashes).
// A config file fills the options the command line left open, in the same form.
struct ParsedCommandLine {
  std::string command;
  TextMap options;
  NameSet flags;
  // The config file read, as named (empty when none), the options and flags it filled, and its
  // per-device settings: device key as written -> setting -> value text.
  std::string configFile;
  NameSet fromFile;
  std::map<std::string, TextMap, std::less<>> deviceSections;

  // "--name", or "config.json: name" for a value the file gave.
  std::string optionLabel(std::string_view name) const;

  std::optional<std::string> option(std::string_view name) const;
  // The value of a present, non-empty value option; otherwise CLIError::missing("--name").
  std::string requiredOption(std::string_view name) const;
  std::int64_t integerOption(std::string_view name, std::int64_t defaultValue, std::int64_t lower,
                             std::int64_t upper) const;
  std::optional<std::int64_t> optionalIntegerOption(std::string_view name, std::int64_t lower,
                                                    std::int64_t upper) const;
  bool hasFlag(std::string_view name) const { return flags.contains(name); }
};

ParsedCommandLine parseCommandLine(std::span<const std::string> arguments);

// Reports the first flag problem, else the first value-option problem, alphabetically.
void validateOptions(const NameSet& valueOptions, const NameSet& flagOptions,
                     const ParsedCommandLine& parsed);

// Base-10 signed 64-bit: an optional sign, then digits only.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace vantorick
