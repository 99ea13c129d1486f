/*
 * Splits the raw argument list into a command, value options and flags, then reads typed values
 * back out. Parsing knows no option names: what follows a name decides whether it becomes an
 * option or a flag, so validateOptions must compare the result with the names a command takes. The
 * readers look only at the stored text, which may come from the command line or a config file, and
 * report faults as CLIError.
 */
#include "cli/command_line.hpp"

#include <charconv>

#include "cli/cli_error.hpp"

namespace vantorick {
namespace {

std::string rangeMessage(std::string_view name, std::int64_t lower, std::int64_t upper) {
  return "--" + std::string(name) + " must be in " + std::to_string(lower) + "..." +
         std::to_string(upper);
}

}  // namespace

// std::from_chars takes a minus but no plus, so the sign is stripped, the rest checked as digits,
// and only a minus put back. "+5" is parsed as "5", and "+-5" fails on its second sign. A value
// beyond 64 bits gives nothing rather than a clamped number.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value still fits.
  std::string signedDigits = negative ? "-" : "";
  signedDigits.append(digits);
  std::int64_t value = 0;
  const auto* end = signedDigits.data() + signedDigits.size();
  const auto [ptr, ec] = std::from_chars(signedDigits.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string ParsedCommandLine::optionLabel(std::string_view name) const {
  if (fromFile.contains(name)) return configFile + ": " + std::string(name);
  return "--" + std::string(name);
}

// A name given without a value sits in flags and is not found here.
std::optional<std::string> ParsedCommandLine::option(std::string_view name) const {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

std::string ParsedCommandLine::requiredOption(std::string_view name) const {
  const auto value = option(name);
  if (!value || value->empty()) throw CLIError::missing("--" + std::string(name));
  return *value;
}

// Only an absent option yields defaultValue, which is returned without a range check. Both bounds
// are inclusive.
std::int64_t ParsedCommandLine::integerOption(std::string_view name, std::int64_t defaultValue,
                                              std::int64_t lower, std::int64_t upper) const {
  const auto text = option(name);
  if (!text) return defaultValue;
  const auto value = parseInteger(*text);
  if (!value) throw CLIError::invalidArgument("--" + std::string(name) + " " + *text);
  if (*value < lower || *value > upper) {
    throw CLIError::invalidArgument(rangeMessage(name, lower, upper));
  }
  return *value;
}

std::optional<std::int64_t> ParsedCommandLine::optionalIntegerOption(std::string_view name,
                                                                     std::int64_t lower,
                                                                     std::int64_t upper) const {
  const auto text = option(name);
  if (!text) return std::nullopt;
  const auto value = parseInteger(*text);
  // Text that is no integer gets the range message too, whereas integerOption quotes the text.
  if (!value || *value < lower || *value > upper) {
    throw CLIError::invalidArgument(rangeMessage(name, lower, upper));
  }
  return *value;
}

ParsedCommandLine parseCommandLine(std::span<const std::string> arguments) {
  if (arguments.empty()) throw CLIError::usage();
  ParsedCommandLine parsed;
  parsed.command = arguments[0];
  std::size_t index = 1;
  while (index < arguments.size()) {
    const std::string& argument = arguments[index];
    if (!argument.starts_with("--") || argument.size() < 3) {
      throw CLIError::invalidArgument(argument);
    }
    std::string name = argument.substr(2);
    // A name may appear once in either form, so "--x 1 --x" is refused as well.
    if (parsed.options.contains(name) || parsed.flags.contains(name)) {
      throw CLIError::invalidArgument("duplicate option --" + name);
    }
    // Only a double dash marks the next word as an option, so "--x -5" gives x the value "-5",
    // while "--x --y" makes two flags.
    if (index + 1 < arguments.size() && !arguments[index + 1].starts_with("--")) {
      parsed.options.emplace(std::move(name), arguments[index + 1]);
      index += 2;
    } else {
      parsed.flags.insert(std::move(name));
      index += 1;
    }
  }
  return parsed;
}

void validateOptions(const NameSet& valueOptions, const NameSet& flagOptions,
                     const ParsedCommandLine& parsed) {
  // Both containers iterate in ascending byte order, which is the order of report.
  for (const auto& flag : parsed.flags) {
    // The parser files a value option that lacks its value under flags, so this is where the gap
    // shows.
    if (valueOptions.contains(flag)) throw CLIError::missing("--" + flag + " value");
    if (!flagOptions.contains(flag)) throw CLIError::invalidArgument("--" + flag);
  }
  for (const auto& [name, value] : parsed.options) {
    if (flagOptions.contains(name)) {
      throw CLIError::invalidArgument("--" + name + " does not take a value");
    }
    if (!valueOptions.contains(name)) throw CLIError::invalidArgument("--" + name);
  }
}

}  // namespace vantorick
