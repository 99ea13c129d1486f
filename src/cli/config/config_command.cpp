/*
 * Prints the settings a run would use and the source of each. runConfig checks its own options,
 * lays the config file under them, then walks the schema and takes each value from the parsed
 * options, the environment or the default, in that order. The pool password and the per-device
 * sections follow, since they do not come out of that walk. Only the command line and the file
 * change the parsed copy; environment values are looked up while printing.
 */
#include "cli/config/config_command.hpp"

#include <algorithm>

#include "cli/cli_error.hpp"
#include "cli/config/config_file.hpp"
#include "cli/config/config_schema.hpp"
#include "cli/config/secret_file.hpp"
#include "core/gpu/device_selection.hpp"

namespace vantorick {
namespace {

constexpr const char* kRedacted = "[redacted]";

// A URL's user part may hold a password: "stratum+tcp://[redacted]@host:port".
std::string withoutUserInfo(const std::string& urls) {
  std::string shown;
  std::size_t start = 0;
  // The bound includes the size so that an empty string or a trailing comma still yields its empty
  // last element; the pass after that starts at size + 1 and ends the loop.
  while (start <= urls.size()) {
    const std::size_t comma = std::min(urls.find(',', start), urls.size());
    std::string url = urls.substr(start, comma - start);
    const std::size_t scheme = url.find("://");
    const std::size_t at = url.find('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
      url = url.substr(0, scheme + 3) + kRedacted + url.substr(at);
    }
    shown.append(start == 0 ? "" : ",").append(url);
    start = comma + 1;
  }
  return shown;
}

// Call this only for a name known to be present, since a name that is absent would also read as
// "command line".
std::string sourceOf(const ParsedCommandLine& parsed, const std::string& name) {
  return parsed.fromFile.contains(name) ? "file" : "command line";
}

}  // namespace

const CommandOptions& configurableOptions() {
  // Built once, on the first call; the sets merge names that both commands share.
  static const CommandOptions options = [] {
    CommandOptions all = mineOptions();
    all.values.insert(benchmarkOptions().values.begin(), benchmarkOptions().values.end());
    all.flags.insert(benchmarkOptions().flags.begin(), benchmarkOptions().flags.end());
    all.values.insert("config");
    return all;
  }();
  return options;
}

void applyConfigFile(ParsedCommandLine& parsed, const CommandOptions& accepted) {
  applyConfigFile(parsed, accepted.values, accepted.flags, processEnvironment);
}

void runConfig(const ParsedCommandLine& given, CommandIO& io) {
  // A copy, because print belongs to this command alone and must not enter the shared set.
  CommandOptions accepted = configurableOptions();
  accepted.flags.insert("print");
  validateOptions(accepted, given);
  if (!given.hasFlag("print")) throw CLIError::missing("--print");
  ParsedCommandLine parsed = given;
  applyConfigFile(parsed, accepted);
  const auto line = [&io](const std::string& name, const std::string& value,
                          const std::string& source) {
    io.out << name << " = " << value << "  (" << source << ")\n";
  };
  if (parsed.configFile.empty()) {
    line("config", "none", "default");
  } else {
    // configFileName looks in two places only, so a file that the option did not name came from
    // the environment variable.
    line("config", parsed.configFile,
         parsed.options.contains("config") ? "command line" : "environment");
  }
  for (const ConfigKey& key : configKeys()) {
    const std::string name(key.name);
    if (key.kind == ConfigValueKind::flag) {
      if (parsed.hasFlag(name)) {
        line(name, "true", sourceOf(parsed, name));
      } else {
        // A flag set to false in the file ends up here as well, because the reader stores only
        // flags that are true.
        line(name, std::string(key.defaultText), "default");
      }
      continue;
    }
    if (const auto value = parsed.option(name)) {
      line(name, key.kind == ConfigValueKind::urls ? withoutUserInfo(*value) : *value,
           sourceOf(parsed, name));
    } else if (const auto variable =
                   key.environment.empty()
                       ? std::nullopt
                       : processEnvironment(std::string(key.environment).c_str())) {
      line(name, *variable, "environment");
    } else {
      line(name, std::string(key.defaultText), "default");
    }
  }
  // The password is read as mining would read it, so that a refused file shows here too.
  const PoolPassword password = poolPassword(parsed, processEnvironment);
  // Only the origin is shown; the password itself is not printed in any case.
  switch (password.origin) {
    case PoolPassword::Origin::file:
      line("pool-password", kRedacted, sourceOf(parsed, "pool-password-file"));
      break;
    case PoolPassword::Origin::environment:
      line("pool-password", kRedacted, "environment");
      break;
    case PoolPassword::Origin::placeholder:
      line("pool-password", "the placeholder", "default");
      break;
  }
  // Without sections there is nothing to match, so the devices are not listed at all.
  if (parsed.deviceSections.empty()) return;
  // Checked against the devices present, as mining checks them.
  resolveDeviceSections(parsed, gpu::busIdsOf(gpu::allDevices()));
  for (const auto& [deviceKey, section] : parsed.deviceSections) {
    for (const auto& [name, value] : section) {
      line(deviceSectionPath(deviceKey) + "." + name, value, "file");
    }
  }
}

}  // namespace vantorick
