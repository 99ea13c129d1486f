#pragma once

#include <string>

#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// The Prometheus text exposition (format 0.0.4) of a snapshot; `healthy` is what /healthz
// answers for it, which the snapshot alone cannot tell.
std::string prometheusText(const MinerSnapshot& snapshot, bool healthy);

}  // namespace vantorick
