/*
 * Recomputes the hit of one nonce through a replaceable reference function and compares it with
 * the target. The constructors guarantee that the function is callable, so the call operator uses
 * it unchecked, and whatever it throws, such as an AutolykosError for a message of the wrong
 * length, reaches the caller.
 */
#include "core/pow/candidate_check.hpp"

#include <array>

#include "core/nonce/nonce_bytes.hpp"
#include "core/pow/autolykos.hpp"

namespace vantorick {

CandidateCheck::CandidateCheck() : CandidateCheck(Reference{}) {}

CandidateCheck::CandidateCheck(Reference reference) : reference_(std::move(reference)) {
  if (!reference_) {
    reference_ = [](std::span<const std::uint8_t> message, std::span<const std::uint8_t> nonce,
                    std::int64_t height, std::optional<std::int64_t> tableSize) {
      return AutolykosV2::hit(message, nonce, height, tableSize);
    };
  }
}

CandidateVerdict CandidateCheck::operator()(std::span<const std::uint8_t> message,
                                            std::uint64_t nonce, std::int64_t height,
                                            std::optional<std::int64_t> tableSize,
                                            const UInt256& target) const {
  // The nonce is hashed as the pool receives it: big-endian.
  const auto bytes = nonceBytes(nonce);
  const UInt256 hit = reference_(message, bytes, height, tableSize);
  // The comparison is strict: a hit equal to the target is not confirmed.
  return {hit, hit < target};
}

}  // namespace vantorick
