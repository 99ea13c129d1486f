#pragma once

#include <cstdint>
#include <optional>

namespace vantorick {

// Overflow-safe walking of the variable part of an 8-byte nonce.
namespace NonceSpace {

std::optional<std::uint64_t> maximumOffset(std::int64_t variableBytes);
std::int64_t batchSize(std::uint64_t offset, std::uint64_t maximumOffset, std::int64_t requested);
std::optional<std::uint64_t> advance(std::uint64_t offset, std::int64_t count,
                                     std::uint64_t maximumOffset);

}  // namespace NonceSpace

}  // namespace vantorick
