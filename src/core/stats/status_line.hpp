#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/stats/miner_snapshot.hpp"

namespace vantorick {

// The console status line: the longest of five renderings that fits the column limit.
namespace MinerStatusLineFormatter {
std::string format(const MinerSnapshot& snapshot, const std::string& suffix,
                   std::optional<long long> maximumColumns);
// The five candidate lines, longest first.
std::array<std::string, 5> candidates(const MinerSnapshot& snapshot, const std::string& suffix);
}  // namespace MinerStatusLineFormatter

// The compact line of a rig's devices: "#0 12.34 MH/s 65C 3/0 | #1 paused 91C 0/0" (index,
// rate or state, temperature where known, accepted/rejected shares).
std::string deviceStatusLine(const MinerSnapshot& snapshot);

// What the miner does with its pool, in a word or three: "connecting", "mining",
// "reconnecting in 8s", "exhausted", "paused", and the other states by name.
std::string poolStateText(const MinerSnapshot& snapshot, std::chrono::steady_clock::time_point now);

// Characters as the user sees them: UTF-8 code points.
std::size_t displayLength(const std::string& text);
// The first `count` displayed characters.
std::string displayPrefix(const std::string& text, std::size_t count);

}  // namespace vantorick
