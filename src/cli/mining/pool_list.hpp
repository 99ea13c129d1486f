#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantorick {

inline constexpr std::size_t kMaximumPools = 8;

// `--pool`: one URL, or up to 8 comma-separated in priority order. Every URL is checked here,
// before anything starts; a bad one is a usage error naming its position.
std::vector<std::string> parsePoolList(const std::string& text);

}  // namespace vantorick
