#pragma once

#include <string>

#include "cli/command_line.hpp"

namespace vantorick {

// Printed by help and after every error.
const std::string& usageText();

// The eleven tuning option names shared by tune, benchmark and mine.
const NameSet& tuningOptionSet();

// Accepted names per command.
struct CommandOptions {
  NameSet values;
  NameSet flags;
};
// validateOptions with one command's accepted names.
inline void validateOptions(const CommandOptions& accepted, const ParsedCommandLine& parsed) {
  validateOptions(accepted.values, accepted.flags, parsed);
}

const CommandOptions& devicesOptions();
const CommandOptions& temperatureOptions();
const CommandOptions& tuneOptions();
const CommandOptions& benchmarkOptions();
const CommandOptions& replayOptions();
const CommandOptions& mineOptions();

}  // namespace vantorick
