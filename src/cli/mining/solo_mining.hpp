#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/node/node_client.hpp"
#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// Whether the --pool URL names an Ergo node (http:// or https://) rather than a pool.
bool isNodeURL(const std::string& url);

// What every node client of a `mine` run shares: the API key from VANTORICK_NODE_API_KEY
// (never from the command line), the network, and the wallet's key when the wallet is a
// pay-to-public-key address.
NodeClientOptions soloNodeOptions(ErgoNetwork network, const std::optional<std::string>& wallet);

// Asks each node of the list once before mining: a node on another network, or one that mines
// for another key than the wallet's, is refused (CLIError); one that does not answer yet is
// only mentioned on `err`, since its client keeps trying.
void checkSoloNodes(const std::vector<std::string>& urls, const NodeClientOptions& options,
                    std::ostream& err);

// Appended to the status line while a node is in the list: blocks found, the node's warning.
std::string soloStatusSuffix(const MinerSnapshot& snapshot);

}  // namespace vantorick
