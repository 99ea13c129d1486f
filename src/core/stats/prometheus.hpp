#pragma once

#include <string>

#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// The Prometheus text exposition (format 0.0.4) of a snapshot.
std::string prometheusText(const MinerSnapshot& snapshot);

}  // namespace vantorick
