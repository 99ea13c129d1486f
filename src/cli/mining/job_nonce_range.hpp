#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/nonce/nonce_walk.hpp"
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

// One device's walk of a job's nonces: the part of the 8-byte nonce the pool leaves to the
// miner, this device's share of it in a rig, and where the walk stands. The same work sent
// again (a new difficulty, a rebroadcast) goes on where its walk stopped instead of
// repeating it. Used on the loop's thread.
class JobNonceRange {
 public:
  // Where each new walk begins, given the range's maximum offset; uniformly random when empty
  // (two sessions given the same extranonce must not search the same nonces).
  using StartOffset = std::function<std::uint64_t(std::uint64_t maximum)>;

  JobNonceRange(int rigSlot, int rigDevices, StartOffset startOffset);

  // Why the job's extranonce layout cannot be mined; none when it can.
  static std::optional<std::string> layoutError(const ErgoStratumJob& job);

  // Walks `job` (of a valid layout) from now on. False when this device has no share of it.
  bool enter(const ErgoStratumJob& job);

  struct Batch {
    std::uint64_t firstNonce;
    std::int64_t count;
  };
  // At most `requested` consecutive nonces of the entered job; none once all were taken.
  std::optional<Batch> next(std::int64_t requested);
  bool exhausted() const;
  std::uint64_t taken() const;
  // True only the first time for the walk: the same work sent again is not announced twice.
  bool announceExhaustion();

 private:
  struct Walk {
    Bytes message;
    std::int64_t height = 0;
    Bytes extraNoncePrefix;
    std::int64_t extraNonce2Size = 0;
    std::uint64_t base = 0;   // the pool's prefix, in place
    std::uint64_t first = 0;  // this device's first offset
    NonceWalk walk{0, 0};
    bool exhaustionAnnounced = false;
  };
  bool sameWork(const ErgoStratumJob& job) const;

  const int rigSlot_;
  const int rigDevices_;
  const StartOffset startOffset_;
  std::optional<Walk> walk_;
};

}  // namespace vantorick
