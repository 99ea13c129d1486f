/*
 * Splits the nonce offsets left after extranonce1 into contiguous shares, one per device, after
 * rejecting arguments outside the allowed ranges with NoncePartitionError. The arithmetic is
 * 128-bit because zero extranonce1 bytes leave 2^64 offsets, one more than 64 bits can hold.
 */
#include "core/nonce/nonce_partition.hpp"

#include <algorithm>
#include <string>

namespace vantorick {

using U128 = unsigned __int128;

NonceShare nonceShare(int extranonce1Bytes, int devices, int device) {
  if (extranonce1Bytes < 0 || extranonce1Bytes > 7) {
    throw NoncePartitionError("extranonce1 of " + std::to_string(extranonce1Bytes) +
                              " bytes leaves no nonce bytes to split (0...7 allowed)");
  }
  if (devices < 1 || devices > kMaximumPartitionDevices) {
    throw NoncePartitionError("cannot split nonces among " + std::to_string(devices) +
                              " devices (1..." + std::to_string(kMaximumPartitionDevices) + ")");
  }
  if (device < 0 || device >= devices) {
    throw NoncePartitionError("device " + std::to_string(device) + " is not one of " +
                              std::to_string(devices));
  }
  // At least 2^8 offsets against at most 16 devices: every share is non-empty.
  const U128 total = U128{1} << (8 * (8 - extranonce1Bytes));
  const U128 base = total / static_cast<U128>(devices);
  const U128 extra = total % static_cast<U128>(devices);
  const U128 index = static_cast<U128>(device);
  // The first `extra` devices take one offset more, so each earlier one pushes this start up by
  // one. With 7 bytes and 3 devices, 256 offsets give starts 0, 86 and 171.
  const U128 first = index * base + std::min(index, extra);
  const U128 count = base + (index < extra ? 1 : 0);
  return {static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count - 1)};
}

}  // namespace vantorick
