/*
 * Parses the arguments, looks the command up in a table, runs it and turns the outcome into an
 * exit status. dispatch lets exceptions pass, and run catches them and writes the "error:" line.
 * Standard output is flushed before that line, so earlier results come first when both streams
 * share a terminal.
 */
#include "cli/entry.hpp"

#include <exception>
#include <functional>
#include <map>

#include "cli/cli_error.hpp"
#include "cli/commands.hpp"
#include "cli/config/config_command.hpp"
#include "cli/config/config_file.hpp"
#include "cli/usage.hpp"

namespace vantorick {
namespace {

using Command = void (*)(const ParsedCommandLine&, CommandIO&);

const std::map<std::string, Command, std::less<>>& commandTable() {
  static const std::map<std::string, Command, std::less<>> table{
      {"devices", runDevices},     {"temperature", runTemperature}, {"tune", runTune},
      {"benchmark", runBenchmark}, {"replay", runReplay},           {"mine", runMine},
      {"config", runConfig},
  };
  return table;
}

void dispatch(std::span<const std::string> arguments, CommandIO& io) {
  ParsedCommandLine parsed = parseCommandLine(arguments);
  if (parsed.command == "help" || parsed.command == "--help" || parsed.command == "-h") {
    io.out << usageText() << '\n';
    return;
  }
  const auto it = commandTable().find(parsed.command);
  // An unknown command fails here, before a config file is read.
  if (it == commandTable().end()) throw CLIError::invalidArgument(parsed.command);
  // The config file fills what the command line left open; nothing starts on a bad one.
  if (parsed.command == "mine") applyConfigFile(parsed, mineOptions());
  if (parsed.command == "benchmark") applyConfigFile(parsed, benchmarkOptions());
  it->second(parsed, io);
}

}  // namespace

int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  CommandIO io{out, err};
  std::string description;
  // Cleared for environment and config file faults, which the usage text would not help to solve.
  bool usageHelps = true;
  try {
    dispatch(arguments, io);
    // Flushing forces buffered text out, so a full disk shows up in the stream state tested next.
    out.flush();
    if (!out) {
      // A script must not take an unwritten verdict for success.
      err << "error: could not write to standard output\n";
      err.flush();
      return 2;
    }
    return 0;
  } catch (const ExitStatusError& error) {
    out.flush();
    err << "error: " << error.what() << '\n';
    err.flush();
    // This error brings its own status and returns at once, so no usage text follows it.
    return error.status();
  } catch (const EnvironmentError& error) {
    description = error.what();
    usageHelps = false;
  } catch (const ConfigError& error) {
    description = error.what();
    usageHelps = false;
  } catch (const std::exception& error) {
    // Must stay below the specific handlers: they are tried in order, and this one would take
    // anything derived from std::exception.
    description = error.what();
  } catch (...) {
    description = "unexpected failure";
  }
  out.flush();
  err << "error: " << description << '\n';
  if (usageHelps) err << '\n' << usageText() << '\n';
  err.flush();
  return 2;
}

}  // namespace vantorick
