#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/pow/uint256.hpp"

namespace vantorick {

// What the CPU reference makes of a nonce the GPU reported below a target.
struct CandidateVerdict {
  UInt256 hit;
  bool confirmed = false;  // the CPU's hit is below the target too
};

// Checks a GPU candidate against the CPU reference before it counts: a candidate the CPU does
// not confirm is a kernel or table-size fault, never a share. Safe from any thread.
class CandidateCheck {
 public:
  // The hit of `nonce` (its 8 big-endian bytes) for `message` at `height`, over `tableSize`
  // elements when given instead of the height's own.
  using Reference = std::function<UInt256(std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> nonce, std::int64_t height,
                                          std::optional<std::int64_t> tableSize)>;

  // The Autolykos v2 CPU reference.
  CandidateCheck();
  // Another reference (tests plant one that disagrees); the CPU's when empty.
  explicit CandidateCheck(Reference reference);

  CandidateVerdict operator()(std::span<const std::uint8_t> message, std::uint64_t nonce,
                              std::int64_t height, std::optional<std::int64_t> tableSize,
                              const UInt256& target) const;

 private:
  Reference reference_;
};

}  // namespace vantorick
