#pragma once

#include <string_view>

#include "core/pow/uint256.hpp"
#include "core/stratum/share_target.hpp"

namespace vantorick {

// Low-difficulty rejections in a row, of shares that met the share target but not the job's
// own target, after which an automatic rule stops applying the pool's difficulty.
inline constexpr int kDifficultyFallbackRejections = 3;

// What is known of one pool's difficulty in a session.
struct PoolDifficulty {
  double value = 1;      // the latest valid set_difficulty of this connection
  bool ignored = false;  // the automatic rule fell back to the job target
  int lowDifficultyStreak = 0;

  bool operator==(const PoolDifficulty&) const = default;
};

// The share target a job gets, and what an answer to a share teaches about the pool.
struct JobShareTarget {
  UInt256 value;
  double difficulty = 1;  // the difficulty applied; 1 when none is
  bool clamped = false;   // the product reached 2^256 (or the job's own target did)
};

// The pool-difficulty rule as a pure value: no state of its own, no side effect.
class DifficultyPolicy {
 public:
  explicit DifficultyPolicy(DifficultyRule rule) : rule_(rule) {}
  DifficultyRule rule() const { return rule_; }

  // Whether the pool's difficulty multiplies its jobs' targets, under the rule and fallback.
  bool applies(const PoolDifficulty& pool) const;
  JobShareTarget shareTarget(const UInt256& jobTarget, bool jobTargetClamped,
                             const PoolDifficulty& pool) const;
  // A new connection starts at difficulty 1; the fallback holds for the whole session.
  static PoolDifficulty connected(PoolDifficulty pool);
  // After the pool answered a share: `beyondJobTarget` when it met the share target only,
  // `reasonKind` the rejection's label ("low_difficulty", ...). Only shares between the two
  // targets tell whether the pool applies its difficulty.
  PoolDifficulty answered(PoolDifficulty pool, bool beyondJobTarget, bool accepted,
                          std::string_view reasonKind) const;
  // Whether going from `before` to `after` is the automatic rule giving up on the difficulty.
  static bool fellBack(const PoolDifficulty& before, const PoolDifficulty& after) {
    return !before.ignored && after.ignored;
  }

 private:
  DifficultyRule rule_;
};

}  // namespace vantorick
