#include "cli/cli_error.hpp"
#include "cli/commands.hpp"
#include "cli/execution_options.hpp"
#include "cli/usage.hpp"
#include "core/pow/ergo_address.hpp"

namespace vantorick {

void runMine(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(mineOptions(), parsed);
  parsed.requiredOption("pool");
  const std::string wallet = parsed.requiredOption("wallet");
  if (parsed.option("worker").value_or("metal").empty()) {
    throw CLIError::invalidArgument("--worker must not be empty");
  }
  const std::string networkText = parsed.option("network").value_or("mainnet");
  const auto network = ergoNetworkFromText(networkText);
  if (!network) throw CLIError::invalidArgument("--network " + networkText);
  donationPercent(*network, parsed);
  if (!ErgoAddress::isPlausible(wallet, *network)) throw CLIError::invalidAddress();
  const auto profile = parseProfile(parsed);
  const auto prebuild = parsed.option("prebuild").value_or("auto");
  if (prebuild != "auto" && prebuild != "on" && prebuild != "off") {
    throw CLIError::invalidArgument("--prebuild " + prebuild);
  }
  const auto datasetKernel = parseDatasetKernel(parsed);
  const auto scheduling = parseDatasetScheduling(parsed);
  resolveSystemTuning(parsed, profile, datasetKernel, scheduling, SearchKernel::search, io);
  parsed.integerOption("stats-interval", 60, 1, 3600);
  throw CLIError::unavailable("mine", "the mining loop");
}

}  // namespace vantorick
