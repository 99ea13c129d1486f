/*
 * Works out a job's share target from the pool's difficulty and returns the updated PoolDifficulty
 * after a connection or an answer, storing nothing itself.
 */
#include "cli/mining/difficulty_policy.hpp"

namespace vantorick {

bool DifficultyPolicy::applies(const PoolDifficulty& pool) const {
  return rule_ == DifficultyRule::multiply || (rule_ == DifficultyRule::automatic && !pool.ignored);
}

JobShareTarget DifficultyPolicy::shareTarget(const UInt256& jobTarget, bool jobTargetClamped,
                                             const PoolDifficulty& pool) const {
  // Difficulty 1 skips the multiplication, so the target and its clamp flag pass through
  // unchanged.
  if (!applies(pool) || pool.value == 1) return {jobTarget, 1, jobTargetClamped};
  const ShareTarget product = multiplyTarget(jobTarget, pool.value);
  return {product.value, pool.value, product.clamped || jobTargetClamped};
}

// Keeps the streak as well as the fallback: two low-difficulty rejections before a reconnect and
// one after it still add up to three.
PoolDifficulty DifficultyPolicy::connected(PoolDifficulty pool) {
  pool.value = 1;
  return pool;
}

PoolDifficulty DifficultyPolicy::answered(PoolDifficulty pool, bool beyondJobTarget, bool accepted,
                                          std::string_view reasonKind) const {
  if (!beyondJobTarget || rule_ != DifficultyRule::automatic) return pool;
  if (accepted) {
    pool.lowDifficultyStreak = 0;
    return pool;
  }
  // Rejections for other reasons neither extend nor reset the streak.
  if (reasonKind != "low_difficulty" || pool.ignored) return pool;
  if (++pool.lowDifficultyStreak >= kDifficultyFallbackRejections) pool.ignored = true;
  return pool;
}

}  // namespace vantorick
