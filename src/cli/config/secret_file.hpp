#pragma once

#include <string>

#include "cli/command_line.hpp"
#include "cli/execution_options.hpp"

namespace vantorick {

// A secret's first line from a file only its owner may read or write; a file that others may
// open, or that cannot be read, is refused with the reason (a ConfigError: the usage text would
// not help). `label` opens every message.
std::string readSecretFile(const std::string& path, const std::string& label);

// Where the pool password comes from: --pool-password-file (command line, then config file),
// then VANTORICK_POOL_PASSWORD, then the placeholder.
struct PoolPassword {
  std::string value;
  enum class Origin { placeholder, environment, file } origin = Origin::placeholder;
};
PoolPassword poolPassword(const ParsedCommandLine& parsed, const EnvironmentLookup& environment);

}  // namespace vantorick
