/*
 * Builds 8-byte nonces from the pool's prefix in the high bytes and an offset in the low bytes,
 * and hands them out in batches. layoutError() vets the sizes that enter() relies on; enter() then
 * sets up a walk, or keeps the present one when the work is unchanged. Before the first successful
 * enter(), next() gives nothing and exhausted() is true.
 */
#include "cli/mining/job_nonce_range.hpp"

#include <random>

#include "core/nonce/nonce_partition.hpp"
#include "core/nonce/nonce_space.hpp"

namespace vantorick {

JobNonceRange::JobNonceRange(int rigSlot, int rigDevices, StartOffset startOffset)
    : rigSlot_(rigSlot), rigDevices_(rigDevices), startOffset_(std::move(startOffset)) {}

std::optional<std::string> JobNonceRange::layoutError(const ErgoStratumJob& job) {
  if (static_cast<std::int64_t>(job.extraNoncePrefix.size()) + job.extraNonce2Size != 8) {
    return "pool extranonce layout is not 8 bytes";
  }
  // The sum alone does not bound the size: a 9-byte prefix with size -1 also adds up to 8.
  if (!NonceSpace::maximumOffset(job.extraNonce2Size)) {
    return "pool extranonce2 size is outside 0...8 bytes";
  }
  return std::nullopt;
}

bool JobNonceRange::sameWork(const ErgoStratumJob& job) const {
  return walk_ && walk_->message == job.message && walk_->height == job.height &&
         walk_->extraNoncePrefix == job.extraNoncePrefix &&
         walk_->extraNonce2Size == job.extraNonce2Size;
}

bool JobNonceRange::enter(const ErgoStratumJob& job) {
  const auto prefixBytes = static_cast<int>(job.extraNoncePrefix.size());
  // A rig splits the nonces the pool leaves to the miner among its devices; a single nonce
  // is the first device's.
  if (rigDevices_ > 1 && prefixBytes > 7 && rigSlot_ != 0) return false;
  if (sameWork(job)) return true;
  const std::int64_t size = job.extraNonce2Size;
  std::uint64_t prefix = 0;
  for (const auto byte : job.extraNoncePrefix) prefix = (prefix << 8) | byte;
  Walk walk{job.message, job.height, job.extraNoncePrefix, size};
  // The prefix is read big-endian and moved above the miner's bytes: 01 02 with size 6 becomes
  // 0x0102 << 48. Size 8 is handled apart, because shifting a 64-bit value by 64 is undefined.
  walk.base = 8 * size >= 64 ? 0 : prefix << (8 * size);
  std::uint64_t maximum = NonceSpace::maximumOffset(size).value_or(0);
  if (rigDevices_ > 1 && prefixBytes <= 7) {
    const NonceShare share = nonceShare(prefixBytes, rigDevices_, rigSlot_);
    walk.first = share.first;
    maximum = share.maximumOffset;
  }
  std::uint64_t start = 0;
  if (startOffset_) {
    start = startOffset_(maximum);
  } else {
    std::random_device device;
    // Two draws fill the 64-bit seed, as random_device yields an unsigned int each time.
    std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) | device());
    start = std::uniform_int_distribution<std::uint64_t>(0, maximum)(engine);
  }
  walk.walk = NonceWalk(maximum, start);
  walk_ = std::move(walk);
  return true;
}

std::optional<JobNonceRange::Batch> JobNonceRange::next(std::int64_t requested) {
  if (!walk_) return std::nullopt;
  const auto batch = walk_->walk.next(requested);
  if (!batch) return std::nullopt;
  // The walk counts from 0 within this device's share, so first is added before the prefix is
  // joined. The low 8 * size bits of base are zero, so the OR leaves the prefix intact.
  return Batch{walk_->base | (walk_->first + batch->offset), batch->count};
}

bool JobNonceRange::exhausted() const {
  return !walk_ || walk_->walk.exhausted();
}

std::uint64_t JobNonceRange::taken() const {
  return walk_ ? walk_->walk.taken() : 0;
}

bool JobNonceRange::announceExhaustion() {
  if (!walk_ || walk_->exhaustionAnnounced) return false;
  // The mark lives in the walk, so enter() clears it only by starting different work.
  walk_->exhaustionAnnounced = true;
  return true;
}

}  // namespace vantorick
