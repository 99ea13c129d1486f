// Arguments separated by NUL bytes go through the splitter and every command's option check;
// the only way out is a CLIError.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/command_line.hpp"
#include "cli/execution_options.hpp"
#include "cli/usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorick;
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) arguments.clear();
  ParsedCommandLine parsed;
  try {
    parsed = parseCommandLine(arguments);
  } catch (const CLIError&) {
    return 0;
  }
  if (parsed.command != arguments.front()) std::abort();
  for (const auto* accepted :
       {&devicesOptions(), &tuneOptions(), &benchmarkOptions(), &replayOptions(), &mineOptions()}) {
    try {
      validateOptions(accepted->values, accepted->flags, parsed);
      parseExecutionOverrides(parsed);
      parseDatasetKernel(parsed);
      parsed.integerOption("height", 0, 0, 4294967295);
    } catch (const CLIError&) {
    }
  }
  return 0;
}
