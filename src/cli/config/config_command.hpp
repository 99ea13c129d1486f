#pragma once

#include "cli/commands.hpp"
#include "cli/usage.hpp"

namespace vantorick {

// Every option of mine and benchmark, which is what a config file may hold, and --config.
const CommandOptions& configurableOptions();

// Reads the run's config file into `parsed` for a command that accepts `accepted`.
void applyConfigFile(ParsedCommandLine& parsed, const CommandOptions& accepted);

// `config --print`: each effective setting, where it came from, secrets redacted.
void runConfig(const ParsedCommandLine& parsed, CommandIO& io);

}  // namespace vantorick
