/*
 * Prepares a run that mines against Ergo nodes. soloNodeOptions gathers the settings the node
 * clients share, and checkSoloNodes probes the nodes with those same options, so the check uses
 * the key and network that mining will use. URLs of ordinary pools are passed over.
 * soloStatusSuffix adds the node figures to the status line.
 */
#include "cli/mining/solo_mining.hpp"

#include <algorithm>
#include <cstdlib>

#include "cli/cli_error.hpp"
#include "core/stratum/pool_url.hpp"

namespace vantorick {

// A URL that does not parse counts as no node instead of raising an error.
bool isNodeURL(const std::string& url) {
  try {
    return PoolURL::parse(url).node;
  } catch (const StratumError&) {
    return false;
  }
}

NodeClientOptions soloNodeOptions(ErgoNetwork network, const std::optional<std::string>& wallet) {
  NodeClientOptions options;
  options.network = network;
  // getenv returns null for an unset variable, and apiKey then keeps its default.
  if (const char* key = std::getenv("VANTORICK_NODE_API_KEY")) options.http.apiKey = key;
  // Without a wallet expectedPublicKey stays unset, and checkSoloNodes then skips the comparison
  // of keys.
  if (wallet) options.expectedPublicKey = publicKeyOfAddress(*wallet, network);
  return options;
}

void checkSoloNodes(const std::vector<std::string>& urls, const NodeClientOptions& options,
                    std::ostream& err) {
  for (const auto& url : urls) {
    if (!isNodeURL(url)) continue;
    const PoolURL parsed = PoolURL::parse(url);
    const std::string where = "the node at " + parsed.redactedHost();
    NodeHTTP http(parsed, options.http);
    // Only a NodeError becomes a warning and lets the loop go on. The CLIErrors thrown inside this
    // block pass the catch and stop the check at the first refused node.
    try {
      const auto info = http.get("/info");
      // Another status, or an answer that names no network, skips only this comparison; the key
      // check below still runs.
      if (info.status == 200) {
        const auto network = parseNodeInfo(info.body).network;
        const std::string expected(rawValue(options.network));
        if (network && *network != expected) {
          throw CLIError::invalidArgument(where + " is on " + *network + ", not on " + expected +
                                          " (--network " + expected + ")");
        }
      }
      if (!options.expectedPublicKey) continue;
      const auto candidate = http.get("/mining/candidate");
      // Without a candidate there is no key to compare, so the node passes without a warning.
      if (candidate.status != 200) continue;
      const auto key = parseNodeCandidate(candidate.body).publicKey;
      if (key != *options.expectedPublicKey) {
        // Mining on would find blocks for someone else's key.
        throw CLIError::invalidArgument(
            where + " mines for the key of " + addressOfPublicKey(key, options.network) +
            ", not for --wallet " +
            addressOfPublicKey(*options.expectedPublicKey, options.network) +
            ": set the node's mining key to the wallet's, or give its address as --wallet");
      }
    } catch (const NodeError& error) {
      err << "warning: " << where << " does not answer as a node yet (" << error.description()
          << "); mining starts once it does" << std::endl;
    }
  }
}

std::string soloStatusSuffix(const MinerSnapshot& snapshot) {
  // Starts with a space because it is appended: two blocks and a warning w give " blocks=2 [w]".
  std::string suffix = " blocks=" + std::to_string(snapshot.blocksFound);
  if (snapshot.nodeWarning) suffix += " [" + *snapshot.nodeWarning + "]";
  return suffix;
}

}  // namespace vantorick
