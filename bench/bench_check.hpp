#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pow/uint256.hpp"

namespace vantorick::bench {

// A benchmark whose work gave a wrong result: it stops like a skipped one, and the run ends
// with exit status 1 (bench/main.cpp), so that a wrong kernel cannot bench fine.
void fail(benchmark::State& state, const std::string& message);
bool anyFailed();

// The nonces of [base, base + count) whose hit is below `target`, from the CPU reference
// (which computes every element it reads), ascending.
std::vector<std::uint64_t> referenceCandidates(std::span<const std::uint8_t> message,
                                               const UInt256& target, std::uint64_t base,
                                               std::uint64_t count, std::int64_t height,
                                               std::int64_t tableSize);

// The 256-bit sum of the 32 elements the nonce selects (what gatherOnlyNonces matches).
UInt256 referenceSum(std::span<const std::uint8_t> message, std::uint64_t nonce,
                     std::int64_t height, std::int64_t tableSize);

// A target that about half of [base, base + count) meet, from the CPU reference.
UInt256 medianHitTarget(std::span<const std::uint8_t> message, std::uint64_t base,
                        std::uint64_t count, std::int64_t height, std::int64_t tableSize);

}  // namespace vantorick::bench
